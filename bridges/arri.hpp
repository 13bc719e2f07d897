#pragma once
// ARRI bridge: flat functions over the ARRI kit seam (bridges/kits/arri_kit.h), loaded from
// the SDK folder (vendor_lib_dir of FC_ARRI_SDK_DIR) at first use. Every call must run under
// ARRI_LOCK. The clip metadata of .ari/.arx files is read from their 4096-byte header by the
// bridge itself (no kit needed); MXF clips need the kit's MXF library to rebuild the header.
//
// fc_arri_decode statuses: 0 success; 3 device context not ready; 1 container not opened;
// 2 first track not a picture; 4 decoder or converter not set up; 5 output size not above 0;
// 6 dependencies not listed; 7 a sample failed (also: frame index below the container's start);
// 8 task ended in a state other than done; 9 output block missing or too small; 10 result
// buffer not allocated; 99 exception.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
int32_t fc_arri_available(void);
int32_t fc_arri_is_arriraw(const char* path);
int64_t fc_arri_frame_count(const char* path);
int32_t fc_arri_decode(const char* path, uint64_t frame, int32_t apply_look, uint16_t** out_buf, uint32_t* out_w,
                       uint32_t* out_h);
char* fc_arri_metadata(const char* path, uint64_t frame);
void fc_arri_free(uint16_t* buf);
void fc_arri_free_str(char* text);
}

namespace fc::bridges::arri {
// The metadata lines of a 4096-byte ARRIRAW header.
std::string dump_v3_header(const unsigned char* header4096);
}  // namespace fc::bridges::arri
