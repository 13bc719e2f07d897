/*
 * Asks libblkid for a device's superblock values and copies them out, leaving fields absent on any
 * failure.
 */
#include "platform/blkid_info.hpp"

#include <blkid/blkid.h>

namespace fc::platform {

FsIdentity probe_fs(const std::string& device_node) {
  FsIdentity out;
  blkid_probe pr = blkid_new_probe_from_filename(device_node.c_str());
  if (!pr) return out;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  // Nonzero covers errors, nothing recognised and conflicting signatures alike, so an ambiguous
  // device yields no identity.
  if (blkid_do_safeprobe(pr) == 0) {
    const char* v = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr, "TYPE", &v, &len) == 0 && v && *v) out.type = v;
    if (blkid_probe_lookup_value(pr, "UUID", &v, &len) == 0 && v && *v) out.uuid = v;
    if (blkid_probe_lookup_value(pr, "LABEL", &v, &len) == 0 && v && *v) out.label = v;
  }
  // The looked-up values point into the probe's memory, so they must be copied before this.
  blkid_free_probe(pr);
  return out;
}

}  // namespace fc::platform
