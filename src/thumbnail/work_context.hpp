#pragma once
// The stills work context: three process-wide cancel flags and three per-thread settings that
// the code far below the workers (child-process waits, slate sampling, hi-res encoding) reads
// instead of taking its caller's options as arguments.
#include <atomic>

namespace fc::thumbnail {

// Cancel flag of ordinary capture batches: set by cancel_thumbnails, cleared by the start of
// the next ordinary batch.
extern std::atomic<bool> CANCEL;
// Set by nothing: threads that must not be cancelled watch it.
extern std::atomic<bool> NEVER_CANCEL;
// Cancel flag of the clip metadata probe: set by cancel_thumbnails, cleared when a probe starts.
extern std::atomic<bool> META_CANCEL;

// The flag the work on this thread obeys. A thread that never set it (single-frame commands,
// the store's commands) watches NEVER_CANCEL, so a Stop meant for a batch fails no preview.
extern thread_local std::atomic<bool>* CANCEL_TOKEN;
// Child processes started from this thread run at the lower scheduling priority.
extern thread_local bool BACKGROUND_WORK;
// Hi-res stills made on this thread are encoded for the stills library.
extern thread_local bool HIRES_FOR_STORE;

inline bool cancelled() { return CANCEL_TOKEN->load(std::memory_order_relaxed); }

}  // namespace fc::thumbnail
