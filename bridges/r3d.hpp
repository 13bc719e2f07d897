#pragma once
// RED R3D bridge: flat functions over the RED kit seam (bridges/kits/r3d_kit.h), loaded from
// the SDK folder the caller names. Calls are not serialised; the kit's one-time initialisation
// runs under a once flag with the first caller's folder. Buffers and texts handed out are
// allocated with malloc and given back through fc_r3d_free / fc_r3d_free_str.
//
// fc_r3d_decode statuses: 0 success; -1 kit not initialised; -2 clip did not open; -7 frame
// index not below the frame count; -3 width or height 0 at the asked resolution; -4 work
// buffer not allocated; -5 decode failed; -6 result buffer not allocated; -99 exception.
#include <cstdint>

extern "C" {
int64_t fc_r3d_frame_count(const char* path, const char* folder);
int32_t fc_r3d_decode(const char* path, const char* folder, int32_t log, int32_t want16, int64_t frame,
                      int32_t full_res, uint8_t** out_buf, uint32_t* out_w, uint32_t* out_h);
char* fc_r3d_metadata(const char* path, const char* folder);
char* fc_r3d_lens_motion(const char* path, const char* folder);
void fc_r3d_free(uint8_t* buf);
void fc_r3d_free_str(char* text);
}
