#pragma once
// Canon Cinema RAW bridge: flat functions over the Canon kit seam (bridges/kits/canon_kit.h),
// loaded from the SDK folder (vendor_lib_dir of FC_CANON_SDK_DIR) at first use. The movie
// reader of .crm files comes with the kit; without any kit a .crm reads as not Cinema RAW.
// Every call must run under CANON_LOCK (the SDK state and the process-reference cache are
// shared and not otherwise guarded).
//
// fc_canon_decode statuses: 0 success; 1 NULL path; 2 SDK not initialised; 3 frame not read;
// 4 width or height 0; 5 no process reference; 6 output size failed or 0; 7 CrmGetImage
// failed; 8 fewer bytes written than the output size; 9 result buffer not allocated; 99
// exception.
#include <cstdint>

extern "C" {
int32_t fc_canon_is_canonraw(const char* path);
uint64_t fc_canon_frame_count(const char* path);
int32_t fc_canon_decode(const char* path, uint64_t frame, int32_t log, int32_t want16, int32_t full_res,
                        uint8_t** out_buf, uint32_t* out_w, uint32_t* out_h);
char* fc_canon_metadata(const char* path, uint64_t frame);
void fc_canon_free(uint8_t* buf);
void fc_canon_free_str(char* text);
}
