#pragma once
/* The Canon Cinema RAW Development kit seam: the SDK's Crm* calls and the movie reader's
 * crm_movie_* calls with the arguments the bridge passes, exported by a library in the SDK
 * folder as one table (`fc_canon_kit`). Crm* answers 0 for success. Calls may throw C++
 * exceptions; the bridge catches them. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fc_crm_movie fc_crm_movie;
typedef struct fc_crm_process fc_crm_process;

typedef struct FcCrmPackEntry {
  uint32_t tag;
  const unsigned char* data;
  uint32_t length;
} FcCrmPackEntry;

typedef struct FcCanonKit {
  int (*CrmInitializeSDK)(void);
  int (*CrmSetLUTsDirectory)(const char* folder, int flag);
  int (*CrmGetFormatId)(const unsigned char* data, uint32_t length, uint32_t* format_id);
  /* One image-information item of a frame, read from its header pack or its bytes. */
  int (*CrmGetImageInfo)(const unsigned char* source, uint32_t info_size, uint32_t item, void* out, uint32_t out_size);
  int (*CrmCreateHeaderPack)(const FcCrmPackEntry* entries, uint32_t count, unsigned char* out, uint32_t capacity,
                             uint32_t* length);
  int (*CrmCreateProcessRef)(uint32_t format_id, uint32_t a, uint32_t b, uint32_t source_kind, uint32_t c,
                             fc_crm_process** out);
  int (*CrmGetOutImageSize)(const unsigned char* out_record64, uint32_t* width, uint32_t* height);
  int (*CrmGetImage)(fc_crm_process*, void* buffer, uint64_t size, uint64_t* written, uint32_t bit_depth,
                     uint32_t channels, uint64_t row_bytes, uint32_t one, const unsigned char* compressed,
                     uint64_t compressed_length, const unsigned char* decode_record80,
                     const unsigned char* out_record64, const unsigned char* header_pack, uint64_t header_pack_length);

  /* Movie reader. Readers with a NULL buffer answer the length; otherwise the bytes read. */
  fc_crm_movie* (*crm_movie_load)(const char* path);
  uint64_t (*crm_movie_get_frame_count)(fc_crm_movie*);
  uint64_t (*crm_movie_read_compressed_frame)(fc_crm_movie*, uint64_t index, unsigned char* buffer, uint64_t capacity);
  uint64_t (*crm_movie_read_canon_metadata_box)(fc_crm_movie*, unsigned char* buffer, uint64_t capacity);
  uint64_t (*crm_movie_read_craw_entry)(fc_crm_movie*, unsigned char* buffer, uint64_t capacity);
  uint64_t (*crm_movie_read_timed_meta)(fc_crm_movie*, uint64_t index, unsigned char* buffer, uint64_t capacity);
  void (*crm_movie_close)(fc_crm_movie*);
} FcCanonKit;

typedef const FcCanonKit* (*fc_canon_kit_fn)(void);

#ifdef __cplusplus
}
#endif
