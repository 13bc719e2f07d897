#pragma once
/* The Blackmagic RAW kit seam: the codec's calls by role, exported by a library in the SDK
 * folder as one table (`fc_braw_kit`). Jobs complete asynchronously: the kit calls the
 * registered callbacks on threads of its own, and `flush` returns once every job, including
 * jobs submitted from the callbacks, has completed. Results: 0 is success. Objects handed out
 * are released with the matching release call. Calls may throw C++ exceptions. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FC_BRAW_ATTR_GAMMA 0x67616d61u               /* 'gama' */
#define FC_BRAW_FORMAT_RGB16_INTERLEAVED 0x3136696cu /* '16il' */
#define FC_BRAW_FORMAT_RGBA8 0x72676261u             /* 'rgba' */
#define FC_BRAW_SCALE_FULL 0x66756c6cu               /* 'full' */
#define FC_BRAW_SCALE_QUARTER 0x71727472u            /* 'qrtr' */
#define FC_BRAW_FRAME_ISO 0x6669736fu                /* 'fiso' */
#define FC_BRAW_FRAME_WB_KELVIN 0x77626b76u          /* 'wbkv' */
#define FC_BRAW_FRAME_WB_TINT 0x7762746eu            /* 'wbtn' */

/* Variant types. */
enum {
  FC_BRAW_VT_EMPTY = 0,
  FC_BRAW_VT_U8 = 1,
  FC_BRAW_VT_S16 = 2,
  FC_BRAW_VT_U16 = 3,
  FC_BRAW_VT_S32 = 4,
  FC_BRAW_VT_U32 = 5,
  FC_BRAW_VT_F32 = 6,
  FC_BRAW_VT_STRING = 7,
  FC_BRAW_VT_F64 = 9
};
typedef struct FcBrawVariant {
  int type;
  union {
    uint8_t u8;
    int16_t s16;
    uint16_t u16;
    int32_t s32;
    uint32_t u32;
    float f32;
    double f64;
  } v;
  const char* str; /* for FC_BRAW_VT_STRING; owned by the kit until the variant is cleared */
} FcBrawVariant;

typedef struct fc_braw_factory fc_braw_factory;
typedef struct fc_braw_codec fc_braw_codec;
typedef struct fc_braw_clip fc_braw_clip;
typedef struct fc_braw_attrs fc_braw_attrs;
typedef struct fc_braw_job fc_braw_job;
typedef struct fc_braw_frame fc_braw_frame;
typedef struct fc_braw_image fc_braw_image;
typedef struct fc_braw_iter fc_braw_iter;

typedef struct FcBrawCallbacks {
  void (*read_complete)(void* user, fc_braw_job* job, int result, fc_braw_frame* frame);
  void (*process_complete)(void* user, fc_braw_job* job, int result, fc_braw_image* image);
} FcBrawCallbacks;

typedef struct FcBrawKit {
  fc_braw_factory* (*create_factory)(const char* folder);
  int (*create_codec)(fc_braw_factory*, fc_braw_codec** out);
  int (*open_clip)(fc_braw_codec*, const char* path, fc_braw_clip** out);
  void (*release_clip)(fc_braw_clip*);
  int (*clip_frame_count)(fc_braw_clip*, uint64_t* out);
  int (*clip_copy_processing_attributes)(fc_braw_clip*, fc_braw_attrs** out);
  int (*attrs_set)(fc_braw_attrs*, uint32_t attribute, const FcBrawVariant* value);
  int (*attrs_get)(fc_braw_attrs*, uint32_t attribute, FcBrawVariant* out);
  void (*release_attrs)(fc_braw_attrs*);
  void (*variant_clear)(FcBrawVariant*);
  int (*set_callback)(fc_braw_codec*, const FcBrawCallbacks* callbacks, void* user);
  int (*create_read_job)(fc_braw_clip*, uint64_t frame, fc_braw_job** out);
  int (*submit_job)(fc_braw_job*);
  void (*release_job)(fc_braw_job*);
  void (*flush)(fc_braw_codec*);
  int (*frame_set_format)(fc_braw_frame*, uint32_t format);
  int (*frame_set_scale)(fc_braw_frame*, uint32_t scale);
  int (*frame_copy_processing_attributes)(fc_braw_frame*, fc_braw_attrs** out);
  int (*frame_create_process_job)(fc_braw_frame*, fc_braw_attrs* clip_attrs, fc_braw_job** out);
  int (*image_width)(fc_braw_image*, uint32_t* out);
  int (*image_height)(fc_braw_image*, uint32_t* out);
  int (*image_size_bytes)(fc_braw_image*, uint32_t* out);
  int (*image_resource)(fc_braw_image*, const void** out);
  int (*clip_metadata_iterator)(fc_braw_clip*, fc_braw_iter** out);
  int (*iter_key)(fc_braw_iter*, const char** out);
  int (*iter_data)(fc_braw_iter*, FcBrawVariant* out);
  int (*iter_next)(fc_braw_iter*);
  void (*release_iter)(fc_braw_iter*);
} FcBrawKit;

typedef const FcBrawKit* (*fc_braw_kit_fn)(void);

#ifdef __cplusplus
}
#endif
