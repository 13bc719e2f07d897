#pragma once
// The ICC bridge: the ICC profiles of the two colour spaces the stills are tagged with, and
// the one release function for every buffer the image and ICC bridges hand out.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Selector of fc_icc_data.
enum { FC_ICC_SRGB = 0, FC_ICC_REC709 = 1 };

// A new buffer holding the ICC profile of ITU-R BT.709 (kind 1) or sRGB (any other kind);
// answers its length, or 0 with nothing stored on failure.
uint64_t fc_icc_data(int32_t kind, uint8_t** out);

// Releases a buffer handed out by fc_icc_data or an fc_imageio_* function; null is ignored.
void fc_icc_free(void* buffer);

#ifdef __cplusplus
}
#endif
