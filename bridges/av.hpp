#pragma once
// The video bridge: facts and single frames of ordinary video files over libavformat,
// libavcodec and libswscale, as flat functions with plain pointers and numbers.
//
// It keeps two small caches, both least recently used first and holding at most 4 entries:
// opened files ("assets": one demuxer per path) and frame generators (one decoder and scaler
// per "path|max_edge"). Every request runs on a worker thread of its own and is waited for
// 20 seconds; a request that runs out is abandoned and counted, its file's I/O is
// interrupted, and its cache entries are dropped so the next request opens the file afresh.
// The worker owns everything it touches and frees it whenever it ends. Buffers handed out
// are malloc'ed; return them through fc_av_free. Any thread may call any function.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FCAvInfo {
  double duration;    // seconds; 0 when unknown
  double frame_rate;  // nominal frames per second; 0 when unknown
  int32_t width;      // display width (after the stream's rotation)
  int32_t height;     // display height (after the stream's rotation)
  int32_t aspect_h;   // pixel aspect, horizontal spacing; 1 when the file gives none
  int32_t aspect_v;   // pixel aspect, vertical spacing; 1 when the file gives none
} FCAvInfo;

// Fills *out for the file's first video stream; 1 on success, else 0 (no video stream, a
// file libav cannot read, a time-out).
int32_t fc_av_info(const char* path, FCAvInfo* out);

// One frame as packed 8-bit RGB, rotated upright, no larger than max_edge on its long side
// (0: full size). With tolerance 0 the frame is the first one at or after `time` (past the
// end: the last frame); a tolerance above 0 accepts any frame from time - tolerance on.
// On success stores a buffer of width * height * 3 bytes, the size and, when `actual` is
// given, the time of the frame delivered; answers 1. Answers 0 and stores nothing on failure.
int32_t fc_av_frame(const char* path, int32_t max_edge, uint8_t** out, int32_t* width, int32_t* height, double* actual,
                    double time, double tolerance);

void fc_av_free(uint8_t* buffer);

// The number of abandoned waits since the previous call; the count restarts at 0.
int64_t fc_av_take_timeouts(void);

// Empties both caches.
void fc_av_purge(void);
// Drops every cached entry whose key equals `prefix` or begins with `prefix` + "/" (a final
// "/" on the prefix is allowed): a folder drops its files' assets and generators; a file's
// path drops its asset and keeps its generators. A null or empty prefix does nothing.
void fc_av_purge_prefix(const char* prefix);
// Drops the file's asset and every generator of it, whatever its edge: a caller done with the
// file frees its decoders now instead of leaving them to the caches. A request still running
// keeps what it uses until it ends. A null or empty path does nothing.
void fc_av_close(const char* path);

#ifdef __cplusplus
}

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fc::av {

// fc_av_frame for native callers: the frame's rows are handed over in `rgb` itself, not
// through a malloc'ed copy. False and nothing stored on failure.
bool frame(const std::string& path, int32_t max_edge, double time, double tolerance, std::vector<uint8_t>& rgb,
           int32_t& width, int32_t& height, double& actual);

// While one lives, decoders opened anywhere use a single thread instead of one slice thread
// per core: its owner runs many decodes side by side, which are the parallelism, and each
// decoder's slice threads would only add their own memory.
class SingleThreadDecoders {
 public:
  SingleThreadDecoders();
  ~SingleThreadDecoders();
  SingleThreadDecoders(const SingleThreadDecoders&) = delete;
  SingleThreadDecoders& operator=(const SingleThreadDecoders&) = delete;
};
// The thread count a decoder opened now gets (0: libavcodec's choice, one per core).
int decoder_threads();

// The rule fc_av_purge_prefix applies to each cached key.
bool path_in_folder(std::string_view path, std::string_view folder);

// The cache keys, least recently used first (asset paths; generator keys "path|edge").
std::vector<std::string> cached_assets();
std::vector<std::string> cached_generators();

// How long a request is waited for (20 seconds unless changed; tests shorten it).
void set_wait_limit(std::chrono::milliseconds limit);

}  // namespace fc::av
#endif
