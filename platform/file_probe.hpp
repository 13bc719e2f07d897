#pragma once
// The one seam through which the agent asks about cloud placeholders and its own file
// attributes. Attribute names are given as the agent knows them ("com.dropbox.placeholder",
// "com.fennelcrag.partial-of"); on Linux they live in the "user." namespace. Linux has no
// dataless flag: the real probe never reports one, a test probe can.
#include <cstdint>
#include <optional>
#include <string>

namespace fc::platform {

// Bits of the BSD file flags the agent reads.
inline constexpr uint32_t kFlagCompressed = 0x20;      // UF_COMPRESSED
inline constexpr uint32_t kFlagDataless = 0x40000000;  // SF_DATALESS

class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // True when flags() can report bits beyond those the listing reads itself; the listing
  // then asks for every entry.
  virtual bool reports_flags() const { return false; }
  // Flag bits of `path` (not following a link) that the system keeps outside statx.
  virtual uint32_t flags(const std::string& path) {
    (void)path;
    return 0;
  }
  // The attribute's value (not following a link), at most `max` bytes; none when the file
  // has no such attribute, it is longer than `max`, or it cannot be read.
  virtual std::optional<std::string> get_xattr(const std::string& path, const std::string& name, size_t max);
  // True when the file carries the attribute (not following a link).
  virtual bool has_xattr(const std::string& path, const std::string& name);
  // Sets the attribute (not following a link); false with errno set on failure.
  virtual bool set_xattr(const std::string& path, const std::string& name, const std::string& value);
};

// The probe in use. Tests may install their own (null restores the real one); installing is
// not synchronised with calls in flight.
FileProbe& probe();
void set_probe(FileProbe* p);

// "user." + name on Linux.
std::string xattr_name(const std::string& name);

}  // namespace fc::platform
