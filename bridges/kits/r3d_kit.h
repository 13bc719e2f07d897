#pragma once
/* The RED R3D kit seam: the calls the R3D bridge makes, exported by a library in the SDK
 * folder as one table (`fc_r3d_kit`). An adapter built against the real RED SDK implements it;
 * the tests implement it over a clip format of their own. All texts are NUL-terminated UTF-8
 * owned by the object they came from and valid until it is closed. Calls may throw C++
 * exceptions; the bridge catches them. Statuses: 0 is success. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two renders the bridge asks for: the camera's display rendering (with a look recorded
 * in the clip) and REDWideGamutRGB with the Log3G10 curve and no look. */
enum { FC_R3D_RENDER_DISPLAY = 0, FC_R3D_RENDER_LOG = 1 };
/* Decode modes and the pixel type, as four-character codes. */
#define FC_R3D_MODE_FULL_PREMIUM 0x44465250u       /* 'DFRP' */
#define FC_R3D_MODE_QUARTER_GOOD 0x44515247u       /* 'DQRG' */
#define FC_R3D_PIXEL_RGB16_INTERLEAVED 0x52423649u /* 'RB6I' */

typedef struct fc_r3d_clip fc_r3d_clip;
typedef struct fc_r3d_meta fc_r3d_meta;

typedef struct FcR3dKit {
  int (*initialize)(const char* folder, int flags);
  fc_r3d_clip* (*clip_open)(const char* path); /* never NULL unless out of memory */
  int (*clip_status)(const fc_r3d_clip*);
  void (*clip_close)(fc_r3d_clip*);
  uint64_t (*frame_count)(const fc_r3d_clip*);
  uint32_t (*width)(const fc_r3d_clip*);
  uint32_t (*height)(const fc_r3d_clip*);
  size_t (*metadata_count)(const fc_r3d_clip*);
  const char* (*metadata_key)(const fc_r3d_clip*, size_t index);
  const char* (*metadata_string)(const fc_r3d_clip*, size_t index);
  /* Decodes one frame with the clip's default settings except the render. */
  int (*decode)(fc_r3d_clip*, uint64_t frame, uint32_t mode, uint32_t pixel_type, int render, void* out,
                size_t out_size);
  /* Per-frame metadata: NULL on failure. */
  fc_r3d_meta* (*frame_metadata)(fc_r3d_clip*, uint64_t frame);
  int (*meta_exists)(const fc_r3d_meta*, const char* key);
  const char* (*meta_string)(const fc_r3d_meta*, const char* key);
  void (*meta_free)(fc_r3d_meta*);
} FcR3dKit;

typedef const FcR3dKit* (*fc_r3d_kit_fn)(void);

#ifdef __cplusplus
}
#endif
