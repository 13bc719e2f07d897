#pragma once
/* The ARRI Image SDK seam: SDK set-up, compute devices and pools, the sample container layer,
 * the decode pipeline (decoder, look, pixel-format converter) and the MXF library's header
 * rebuild, by role, exported by a library in the SDK folder as one table (`fc_arri_kit`).
 * Results: 0 is success. Objects are released with the matching release call. Calls may throw
 * C++ exceptions; the bridge catches them. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FC_ARRI_PLATFORM_GPU = 0, FC_ARRI_PLATFORM_CPU = 1 };
enum { FC_ARRI_POOL_DEVICE = 0, FC_ARRI_POOL_HOST = 1 };
enum { FC_ARRI_TRACK_PICTURE = 0 };
enum { FC_ARRI_TARGET_RGB_USHORT = 0, FC_ARRI_TARGET_MONO_USHORT = 1 };
/* Final state of a finished task. */
enum { FC_ARRI_TASK_DONE = 2 };

typedef struct fc_arri_device fc_arri_device;
typedef struct fc_arri_pool fc_arri_pool;
typedef struct fc_arri_queue fc_arri_queue;
typedef struct fc_arri_container fc_arri_container;
typedef struct fc_arri_pipeline fc_arri_pipeline;
typedef struct fc_arri_sample fc_arri_sample;
typedef struct fc_arri_mxf fc_arri_mxf;

typedef struct FcArriDeviceSet {
  fc_arri_device* device;
  fc_arri_pool* device_pool;
  fc_arri_pool* host_pool;
  fc_arri_queue* queue;
} FcArriDeviceSet;

typedef struct FcArriKit {
  /* Initialises the SDK; the answer is released with `uninitialize`. Throws or answers
   * non-zero when the SDK cannot start. */
  int (*initialize)(void);
  void (*uninitialize)(void);
  int (*device_open)(int platform, int index, fc_arri_device** out);
  int (*device_pool)(fc_arri_device*, int kind, uint64_t bytes, fc_arri_pool** out);
  int (*device_queue)(fc_arri_device*, fc_arri_queue** out);
  void (*device_release)(fc_arri_device*);
  void (*pool_release)(fc_arri_pool*);
  void (*queue_release)(fc_arri_queue*);

  fc_arri_container* (*container_open)(const char* path, uint64_t position_hint);
  void (*container_close)(fc_arri_container*);
  int (*track_type)(fc_arri_container*, int track);
  int (*track_has_metadata)(fc_arri_container*, int track);
  int64_t (*duration)(fc_arri_container*);
  uint64_t (*start_position)(fc_arri_container*);
  /* Whether the ARRIRAW decoder accepts the picture track's metadata. */
  int (*decoder_accepts)(fc_arri_container*);

  /* The decoder for track 0 on a platform; NULL when it cannot be set up. */
  fc_arri_pipeline* (*pipeline_decoder)(fc_arri_container*, int platform);
  /* Adds the look to Rec.709 (D65, BT.1886); non-zero leaves the pipeline unchanged. */
  int (*pipeline_look)(fc_arri_pipeline*);
  /* Whether the current output's picture is monochrome float. */
  int (*pipeline_monochrome)(fc_arri_pipeline*);
  int (*pipeline_converter)(fc_arri_pipeline*, int target);
  int (*pipeline_size)(fc_arri_pipeline*, int32_t* width, int32_t* height);
  /* The samples a sample depends on: up to `cap` written, the count in *count. */
  int (*pipeline_dependencies)(fc_arri_pipeline*, uint64_t sample, uint64_t* list, size_t cap, size_t* count);
  /* Reads, moves and runs one sample through the pipeline; NULL on any failure. */
  fc_arri_sample* (*decode_sample)(fc_arri_pipeline*, fc_arri_container*, const FcArriDeviceSet*, uint64_t sample);
  int (*sample_wait)(fc_arri_sample*); /* final task state; FC_ARRI_TASK_DONE without a task */
  int (*sample_block)(fc_arri_sample*, const void** data, size_t* size);
  void (*sample_release)(fc_arri_sample*);
  void (*pipeline_release)(fc_arri_pipeline*);

  /* MXF: open; rebuild the 4096-byte header from the picture essence descriptor; where a
   * frame's dynamic metadata lies; merge decoded dynamic metadata into the header. */
  int (*mxf_open)(const char* path, fc_arri_mxf** out);
  int (*mxf_descriptor_header)(fc_arri_mxf*, unsigned char* header4096);
  int (*mxf_dynmeta_location)(fc_arri_mxf*, uint64_t frame, uint64_t* offset, uint64_t* length);
  int (*mxf_merge_dynmeta)(fc_arri_mxf*, const unsigned char* bytes, size_t length, unsigned char* header4096);
  void (*mxf_close)(fc_arri_mxf*);
} FcArriKit;

typedef const FcArriKit* (*fc_arri_kit_fn)(void);

#ifdef __cplusplus
}
#endif
