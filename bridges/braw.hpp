#pragma once
// Blackmagic RAW bridge: flat functions over the BRAW kit seam (bridges/kits/braw_kit.h),
// loaded from the SDK folder the caller names. Every call must run under BRAW_LOCK: the
// factory, the codec and the two callback objects are process-wide and not otherwise guarded.
// A missing kit is retried on the next call.
//
// fc_braw_decode statuses: 0 success; -2 factory or codec not created; -4 clip not opened;
// -9 frame index not below the frame count (when it can be read); -5 callback not registered;
// -6 read job not created; -7 read job not submitted; -8 no picture delivered; -99 exception.
#include <cstdint>

extern "C" {
int64_t fc_braw_frame_count(const char* path, const char* folder);
int32_t fc_braw_decode(const char* path, const char* folder, int32_t log, int32_t want16, int64_t frame,
                       int32_t full_res, uint8_t** out_buf, uint32_t* out_w, uint32_t* out_h);
char* fc_braw_metadata(const char* path, const char* folder);
void fc_braw_free(uint8_t* buf);
void fc_braw_free_str(char* text);
}
