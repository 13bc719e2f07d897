/*
 * Makes preview stills for a list of clips on parallel workers, optionally graded, probed for a
 * slate and stored with an index in a capture folder. The command reads the request, sets aside
 * clips the path policy refuses and hands the rest to `run_thumbnail_batch`. That fills a shared
 * `Batch` before any thread starts; workers then draw clip numbers from one atomic counter and run
 * `process`, which writes its result and index entry into the clip's own slot. Checkpoints rewrite
 * the index while work goes on, and the final write comes after the workers are joined. Cancelling
 * stops new clips from starting, but those begun are finished.
 */
#include "thumbnail/batch.hpp"

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/command.hpp"
#include "bridges/av.hpp"
#include "common/meta_text.hpp"
#include "camera/sony_xml.hpp"
#include "common/events.hpp"
#include "common/log.hpp"
#include "pathpolicy/path_policy.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/vendor.hpp"
#include "thumbnail/work_context.hpp"

namespace fc::thumbnail {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "desktop_lib::thumbnail";
constexpr uint64_t kCheckpointEvery = 200;

// ---- reading records ----

[[noreturn]] void bad_type(const char* name, const char* expected) {
  throw std::runtime_error(std::string("invalid type for `") + name + "`, expected " + expected);
}

// An explicit null counts as an absent key, so a required field given as null is reported as
// missing, not as having the wrong type.
const json* member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string req_string(const json* v, const char* name) {
  if (!v) throw std::runtime_error(std::string("missing field `") + name + "`");
  if (!v->is_string()) bad_type(name, "a string");
  return v->get<std::string>();
}
std::optional<std::string> opt_string(const json* v, const char* name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad_type(name, "a string");
  return v->get<std::string>();
}
// Only numbers the JSON library holds as unsigned pass: -1 and 3.0 are both refused, not
// converted.
std::optional<uint64_t> opt_uint(const json* v, const char* name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_unsigned()) bad_type(name, "u64");
  return v->get<uint64_t>();
}
std::optional<double> opt_double(const json* v, const char* name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) bad_type(name, "f64");
  return v->get<double>();
}
bool opt_bool(const json* v, const char* name) {
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) bad_type(name, "a boolean");
  return v->get<bool>();
}

// The fields of a record given as an object or as an array in field order.
template <size_t N>
std::array<const json*, N> fields(const json& j, const std::array<const char*, N>& names) {
  // The pointers lead into `j`, which must outlive them. An array has to hold exactly N values,
  // with null for the ones left out; an object may leave keys out, and keys not in `names` are
  // ignored.
  std::array<const json*, N> out{};
  if (j.is_array()) {
    if (j.size() != N)
      throw std::runtime_error("invalid length " + std::to_string(j.size()) + ", expected " + std::to_string(N) +
                               " values");
    for (size_t i = 0; i < N; ++i) out[i] = j[i].is_null() ? nullptr : &j[i];
    return out;
  }
  if (!j.is_object()) throw std::runtime_error("invalid type: expected a map");
  for (size_t i = 0; i < N; ++i) out[i] = member(j, names[i]);
  return out;
}

// ---- slate give-up rule ----

struct SlateBreaker {
  // Probes that ran and found no slate, counted since the last slate found. An error between two
  // misses does not restart this count.
  uint32_t misses = 0;
  // Failed probes in a row: a miss or a found slate sets it back to 0.
  uint32_t errors = 0;
  // Once true it stays true for the batch, and misses alone can then no longer end the search;
  // twelve errors in a row still can.
  bool found = false;
  bool gave_up = false;
};

// The four parts keep their places even when empty, so two different looks do not run together: a
// LUT "a.cube" with nothing else set gives "a.cube|direct||".
std::string join_sig(const std::string& lut, const ClipRequest& r, const std::string& cdl) {
  return lut + "|" + r.colorMode.value_or("direct") + "|" + r.sourceColorSpace.value_or("") + "|" + cdl;
}

// The time as whole units for the clip key: 1700.9 gives 1700. A missing, infinite or NaN time
// gives 0, since converting a value that is not finite to an integer is undefined.
int64_t mtime_key(const std::optional<double>& m) {
  if (!m || !std::isfinite(*m)) return 0;
  return static_cast<int64_t>(std::trunc(*m));
}

// The path a clip is filed under in the index. Decoding still reads `r.path`, so the two may
// differ when the request brings a `treePath`.
std::string library_path(const ClipRequest& r) { return r.treePath.value_or(r.path); }

// glibc gives an allocation of at least its mmap threshold a mapping of its own, returned to
// the system when freed, but it raises the threshold to the size of every such block freed (up
// to 32 MiB). After the first decoded 4K frame is freed, frame-sized buffers of the decoders
// and encoders come from the arenas of the threads that made them, and the pages of freed ones
// stay resident there, unused by the other workers: a batch of many workers grew to more than
// twice the memory its work holds. Keeping the threshold at its starting value stops that.
void keep_big_blocks_mapped() {
  // Setting the threshold by hand is also what turns off glibc's own adjustment. It holds for the
  // whole process, so once is enough however many batches run.
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

// The state the workers share. It only refers to the clips, options and persist context of its
// caller, so it must not outlive them. The look lists and totals are filled before the threads
// start and only read afterwards; what changes during the run is atomic or has its own mutex.
struct Batch {
  const std::vector<ClipRequest>& clips;
  const BatchOptions& o;
  const std::optional<PersistCtx>& persist;
  std::atomic<bool>* flag = nullptr;

  // `luts` and `lut_names` run parallel to the request's LUT list, with a null and an empty name
  // where a file did not load, so a clip's `lut` number fits both. `capture_luts` holds only the
  // loaded ones and must not be indexed with that number.
  std::vector<std::shared_ptr<const lut::Lut>> luts;
  std::vector<std::optional<cdl::Cdl>> cdls;
  std::vector<std::string> lut_names, cdl_names, capture_luts;
  uint64_t weight_total = 0;

  std::atomic<size_t> next{0};
  std::atomic<uint64_t> done{0}, weight_done{0}, found{0}, probed{0}, failed{0};
  std::mutex breaker_mu;
  SlateBreaker breaker;
  std::mutex tally_mu;
  // QuickLook timeouts by file extension, guarded by `tally_mu`. A clip of the extension that
  // decodes removes its count.
  std::map<std::string, uint32_t> ql_tally;
  std::vector<std::optional<ThumbResult>> results;
  std::vector<std::optional<thumbstore::ClipEntry>> entries;
  // One mutex per clip guards `results[i]` and `entries[i]`. They are held by pointer because a
  // mutex cannot be moved when the vector grows.
  std::vector<std::unique_ptr<std::mutex>> slot_mu;
  std::mutex slate_only_mu;
  // Outcomes of clips sent only for a slate probe, by library path; an empty capture means the
  // probe ran and found none. They wait here until `final_write` because such clips make no index
  // entry of their own.
  std::vector<std::pair<std::string, std::optional<SlateCapture>>> slate_only;
  std::mutex checkpoint_mu;
  // Why the capture's index could not be written at the end: then none of the batch's stills
  // are in the library, whatever frame files made it to the disk.
  std::optional<std::string> store_error;
  // Whether the index being merged into was already marked partial, read before the first
  // checkpoint could rewrite it.
  bool existing_partial = false;
  bool started_by_replace = false;

  Batch(const std::vector<ClipRequest>& c, const BatchOptions& opts, const std::optional<PersistCtx>& p)
      : clips(c), o(opts), persist(p) {}

  // The index head without its clips. It reads `persist` unchecked, so it may be called only in a
  // batch that stores.
  thumbstore::CaptureIndex index_base(bool partial) const {
    thumbstore::CaptureIndex idx;
    idx.version = 2;
    idx.capture_id = persist->target.captureId;
    idx.drive_id = persist->target.driveId;
    idx.scan_id = persist->target.scanId;
    idx.captured_at = persist->target.capturedAt;
    idx.frames_per_clip = o.frames_per_clip;
    idx.luts = capture_luts;
    idx.partial = partial;
    idx.started_by_replace = started_by_replace;
    return idx;
  }

  // Copies the finished entries in clip order, whatever order the workers ended in. Slots are
  // locked one at a time, so workers are held up only briefly, and a clip finishing meanwhile may
  // or may not be in the copy.
  std::vector<thumbstore::ClipEntry> snapshot_entries() {
    std::vector<thumbstore::ClipEntry> out;
    for (size_t i = 0; i < entries.size(); ++i) {
      std::lock_guard g(*slot_mu[i]);
      if (entries[i]) out.push_back(*entries[i]);
    }
    return out;
  }

  // The index's clips and LUTs: merged into the capture's index, or replacing it with only
  // poster positions carried over. False (after the warning) when the index cannot be merged.
  bool compose(thumbstore::CaptureIndex& idx, std::vector<thumbstore::ClipEntry> list, const char* warning) {
    const fs::path& folder = persist->folder;
    if (persist->target.merge) {
      // The merge takes in what is already in the folder, so the clips and LUTs it answers replace
      // those of `idx` as a whole.
      auto merged = thumbstore::merge_into_capture(folder, std::move(list), capture_luts, false);
      if (!merged.ok()) {
        log::warn(kLog, std::string(warning) + merged.error());
        return false;
      }
      idx.clips = std::move(merged->clips);
      idx.luts = std::move(merged->luts);
      idx.slate_detected = merged->head ? merged->head->slate_detected : false;
      return true;
    }
    // An earlier index that is absent or unreadable does not stop a replacing write: `prev` is
    // then null and there are no earlier poster positions to carry.
    auto earlier = thumbstore::read_capture_index_strict(folder);
    const thumbstore::CaptureIndex* prev = earlier.ok() && *earlier ? &**earlier : nullptr;
    thumbstore::carry_posters(prev, list);
    idx.clips = std::move(list);
    idx.slate_detected = false;
    return true;
  }

  // Saves the entries made so far. A capture being written anew is marked partial until the final
  // write; a merge keeps the mark its index already had. Failures are only logged, as
  // `final_write` composes the whole index again.
  void checkpoint() {
    auto list = snapshot_entries();
    thumbstore::with_index_lock(persist->folder, [&] {
      auto idx = index_base(persist->target.merge ? existing_partial : true);
      if (!compose(idx, std::move(list), "[thumbs] checkpoint skipped: ")) return;
      if (auto s = thumbstore::write_capture_index(persist->folder, idx); !s.ok())
        log::warn(kLog, "[thumbs] checkpoint failed: " + s.error());
    });
  }

  // Runs after the workers have ended, also for a cancelled batch, so the stills made until then
  // stay listed. Unlike a checkpoint, it records a failure in `store_error` for the caller.
  void final_write(bool gave_up) {
    auto list = snapshot_entries();
    thumbstore::with_index_lock(persist->folder, [&] {
      bool cancelled = flag->load();
      // A batch that ran to its end writes partial as false. A cancelled one writes true, or the
      // earlier index's own mark when it was merging.
      auto idx = index_base(cancelled ? (persist->target.merge ? existing_partial : true) : false);
      if (!compose(idx, std::move(list), "[thumbs] capture index not written: ")) {
        store_error = "the capture's index could not be read";
        return;
      }
      for (auto& [path, slate] : slate_only) {
        for (auto& c : idx.clips) {
          // Only the first clip with this path is updated, and a path the index does not hold is
          // passed over.
          if (c.path != path) continue;
          // No slate found: the clip is marked as probed, and a slate entry it already has is left
          // in place.
          if (!slate) {
            c.slate_probed = true;
            c.slate_detector = 2;
          } else if (thumbstore::write_frame_slate(persist->folder, c.key, slate->jpeg).ok()) {
            c.slate = thumbstore::SlateEntry{slate->fraction, slate->score, slate->cropped};
            c.slate_probed = true;
            c.slate_detector = 2;
          }
          break;
        }
      }
      // The earlier index's value when merging, or whether slates were sought to the end.
      idx.slate_detected = idx.slate_detected || (o.detect_slate && !gave_up);
      if (auto s = thumbstore::write_capture_index(persist->folder, idx); !s.ok()) {
        log::warn(kLog, "[thumbs] capture index write failed: " + s.error());
        store_error = s.error();
      }
    });
  }

  std::optional<thumbstore::ClipEntry> persist_clip(const ClipRequest& r, ThumbResult& res,
                                                    const std::optional<SlateCapture>& slate, bool probe_done,
                                                    const AnamorphicSetting& a) {
    // Writes the clip's frames first and builds its index entry from what was written. No entry
    // comes back when there are no frames, when writing one fails, or when none can be counted on
    // disk.
    if (res.frames.empty()) return std::nullopt;
    const fs::path& folder = persist->folder;
    thumbstore::ClipEntry e;
    e.path = library_path(r);
    // A missing size or time goes into the key as 0. The same key names the stills, hi-res stills
    // and slate written below.
    e.key = thumbstore::clip_key(persist->target.driveId, e.path, r.size.value_or(0), mtime_key(r.mtime));
    // A frame that is not written is the clip's error: the clip has no stills in the library.
    for (size_t k = 0; k < res.frames.size(); ++k) {
      auto bytes = thumbstore::detail::b64_decode(res.frames[k]);
      if (!bytes) continue;
      if (auto s = thumbstore::write_frame(folder, e.key, k, *bytes); !s.ok()) {
        log::warn(kLog, "[thumbs] still " + e.key + "_" + std::to_string(k) + " not stored: " + s.error());
        res.error = "stills not stored: " + s.error();
        return std::nullopt;
      }
    }
    // The entry promises only frames that are on disk.
    e.frames =
        std::min<uint32_t>(thumbstore::contiguous_frames(folder, e.key), static_cast<uint32_t>(res.frames.size()));
    if (e.frames == 0) return std::nullopt;
    // The hi-res mark covers the whole set: it starts false when there are no hi-res frames, and
    // one that cannot be stored clears it. The clip keeps its entry with the ordinary stills
    // either way.
    bool hires_ok = !res.hiresFrames.empty();
    for (size_t k = 0; k < res.hiresFrames.size(); ++k) {
      auto bytes = thumbstore::detail::b64_decode(res.hiresFrames[k]);
      // `HIRES_FOR_STORE` is set by the worker before its first clip, when the batch stores stills
      // and returns none. Such bytes go to the store as already encoded; otherwise they take the
      // ordinary hi-res write.
      Status s = !bytes            ? Status(err("not base64 text"))
                 : HIRES_FOR_STORE ? thumbstore::write_frame_hires_encoded(folder, e.key, k, *bytes)
                                   : thumbstore::write_frame_hires(folder, e.key, k, *bytes);
      if (!s.ok()) {
        log::warn(kLog, "[thumbs] hi-res still " + e.key + "_" + std::to_string(k) + " not stored: " + s.error());
        hires_ok = false;
      }
    }
    e.hires = hires_ok;
    e.size = r.size;
    e.mtime = r.mtime;
    if (res.meta) e.meta = json(*res.meta);
    e.poster_fraction = r.posterFraction;
    e.anamorphic = anamorphic_text(a);
    // A number beyond the list and a file that did not load both give an empty name, so the
    // signature names only looks that could be applied. With neither a LUT nor a CDL, `lut` stays
    // unset.
    std::string ln = r.lut && *r.lut < lut_names.size() ? lut_names[*r.lut] : "";
    std::string cn = r.cdl && *r.cdl < cdl_names.size() ? cdl_names[*r.cdl] : "";
    if (!ln.empty() || !cn.empty()) e.lut = join_sig(ln, r, cn);
    // A slate that was found but could not be written leaves the clip marked as not probed, with
    // detector 0, so the index does not claim a finished probe without its picture.
    bool probed_ok = probe_done;
    if (slate) {
      if (thumbstore::write_frame_slate(folder, e.key, slate->jpeg).ok())
        e.slate = thumbstore::SlateEntry{slate->fraction, slate->score, slate->cropped};
      else probed_ok = false;
    }
    e.slate_probed = probed_ok;
    e.slate_detector = probed_ok ? 2 : 0;
    e.fmt = 2;
    return e;
  }

  // Takes one clip through decoding, sidecar data, poster, slate probe and storing, then publishes
  // its result and counts it as done. Standard exceptions become the clip's error, so the slot is
  // still filled and the progress totals still add up.
  void process(size_t i) {
    const ClipRequest& r = clips[i];
    ThumbResult res;
    res.path = r.path;
    std::string ext = extension_of(r.path);
    // The same sum `run_thumbnail_batch` added to `weight_total`, so `weight_done` reaches that
    // total exactly when the last clip is counted.
    uint64_t cost = request_cost(r, o.frames_per_clip, o.detect_slate);
    std::optional<SlateCapture> slate;
    bool probe_done = false;
    // A clip's own setting takes the place of the batch's; the two are not combined.
    AnamorphicSetting a = r.anamorphic ? parse_anamorphic(r.anamorphic) : o.anamorphic;
    try {
      Look look;
      if (r.cdl && *r.cdl < cdls.size() && cdls[*r.cdl]) look.cdl = cdls[*r.cdl];
      if (r.lut && *r.lut < luts.size() && luts[*r.lut]) {
        look.lut = luts[*r.lut];
        look.mode = lut::ColorMode::from_request(r.colorMode.value_or("direct"), r.sourceColorSpace);
      }
      bool skip = false;
      {
        std::lock_guard g(tally_mu);
        auto it = ql_tally.find(ext);
        // From the third timeout on, clips of this extension are not decoded, which spares the
        // wait for each. One already decoding on another worker can still succeed and clear the
        // count.
        skip = it != ql_tally.end() && it->second > 2;
      }
      if (!r.slateOnly) {
        if (skip) {
          res.error = "preview skipped — QuickLook can't decode ." + ext + " on this Mac";
        } else {
          bool hires = o.hires_edge.has_value();
          auto d = decode_clip(r.path, r.decoder, look, o.frames_per_clip, hires, o.hires_edge.value_or(0), a, o.quick);
          // Taken only after the decode, so that workers decode side by side and wait for each
          // other just for the tally.
          std::lock_guard g(tally_mu);
          if (d.ok()) {
            ql_tally.erase(ext);
            res.frames = std::move(d->frames);
            res.hiresFrames = std::move(d->hires);
            res.meta = std::move(d->meta);
          } else {
            // Timeouts are known only by this text in the error, so rewording it where it is made
            // would stop the count. Other errors neither raise the count nor clear it.
            if (d.error().find("QuickLook timed out") != std::string::npos) ql_tally[ext] += 1;
            res.error = d.error();
          }
        }
      }
      // Runs for failed and slate-only clips too, and before the slate probe, which takes the
      // clip's duration from `res.meta`.
      if (auto sony = sony_xml::sidecar_meta(r.path)) {
        if (!res.meta) res.meta = ClipMeta{};
        sony_xml::fill_missing(*res.meta, std::move(*sony));
      }
      if (r.posterFraction && !res.error && !res.frames.empty() && !flag->load()) poster(r, look, a, res);
      // Slate probe.
      bool eligible = is_video(r.path) || (uses_vendor_decoder(r.path, r.decoder) && ext != "rmf");
      // A clip whose stills failed is not probed. A slate-only clip has no frames by design, so it
      // is let through without them.
      if (eligible && o.detect_slate && (r.slateOnly || !res.frames.empty())) {
        bool gave_up;
        {
          std::lock_guard g(breaker_mu);
          gave_up = breaker.gave_up;
        }
        // The probe runs outside the lock, so others may be under way when one worker gives up:
        // with 4 workers, up to 3 more results can still come in.
        if (!gave_up) {
          std::optional<double> dur = res.meta ? res.meta->durationS : std::nullopt;
          auto s = capture_slate(r.path, r.decoder, dur);
          std::lock_guard g(breaker_mu);
          if (s.ok() && *s) {
            // Starts the counts afresh and also takes back a give-up, so a late find from a probe
            // already running reopens the search for the clips that follow.
            breaker = SlateBreaker{0, 0, true, false};
            probed += 1;
            found += 1;
            slate = std::move(**s);
            probe_done = true;
          } else if (s.ok()) {
            breaker.misses += 1;
            breaker.errors = 0;
            // Twelve misses with no slate found in the batch end the search. After one find, clips
            // without a slate are taken as normal.
            if (breaker.misses >= 12 && !breaker.found) breaker.gave_up = true;
            probed += 1;
            probe_done = true;
          } else {
            // An error leaves `probe_done` false, so the clip is not recorded as probed.
            breaker.errors += 1;
            if (breaker.errors >= 12) breaker.gave_up = true;
            failed += 1;
            log::warn(kLog, "[thumbs] slate probe failed: " + r.path + ": " + s.error());
          }
        }
      }
      if (persist) {
        if (r.slateOnly) {
          if (probe_done) {
            std::lock_guard g(slate_only_mu);
            slate_only.emplace_back(library_path(r), slate);
          }
        } else if (auto e = persist_clip(r, res, slate, probe_done, a)) {
          std::lock_guard g(*slot_mu[i]);
          entries[i] = std::move(*e);
        }
      }
    } catch (const std::exception& ex) {
      // One clip's failure is its own: the batch goes on to its final index write.
      res.error = std::string("stills failed: ") + ex.what();
      log::warn(kLog, "[thumbs] " + r.path + ": " + *res.error);
    }
    // Copied before the frames are cleared below: the item event shows the first still even when
    // the batch returns no frames.
    std::optional<std::string> item =
        res.frames.empty() ? std::nullopt : std::optional<std::string>(res.frames.front());
    // Without this a batch that only stores would hold the base64 text of all its stills in memory
    // until its end.
    if (!o.return_frames) {
      res.frames.clear();
      res.hiresFrames.clear();
    }
    {
      std::lock_guard g(*slot_mu[i]);
      results[i] = std::move(res);
    }
    // The clip's entry is already in its slot here, so a checkpoint started by this count includes
    // it. Each count goes to one worker, so only one sees 200, 400 and so on.
    uint64_t d = done.fetch_add(1) + 1;
    if (persist && d % kCheckpointEvery == 0 && !flag->load()) {
      // If another worker is still writing a checkpoint, this one is dropped rather than waited
      // for; a later one or the final write covers its clips.
      std::unique_lock lk(checkpoint_mu, std::try_to_lock);
      if (lk.owns_lock()) checkpoint();
    }
    uint64_t wd = weight_done.fetch_add(cost) + cost;
    if (!o.preview) {
      events::emit("thumbnails://item", json{{"path", r.path},
                                             {"jpegBase64", item ? json(*item) : json(nullptr)},
                                             {"done", d},
                                             {"total", clips.size()},
                                             {"weightDone", wd},
                                             {"weightTotal", weight_total},
                                             {"slateOnly", r.slateOnly}});
      events::emit("thumbnails://progress",
                   json{{"done", d}, {"total", clips.size()}, {"weightDone", wd}, {"weightTotal", weight_total}});
    }
  }

  // Replaces the first still, and the first hi-res one if there is one, with the frame at the
  // chosen position. A failure to load or encode it leaves the existing still and sets no error.
  void poster(const ClipRequest& r, const Look& look, const AnamorphicSetting& a, ThumbResult& res) {
    // One decode serves both sizes, so it is made at the larger need but at least 1024: a hi-res
    // edge of 800 or none gives 1024, and 2000 gives 2000.
    uint32_t edge = o.hires_edge && *o.hires_edge > 1024 ? *o.hires_edge : 1024;
    // Asks for a deep picture only when there are at least 9 bits per sample and a look to apply,
    // so the grading works on the finer values.
    bool deep = res.meta && res.meta->bitDepth && *res.meta->bitDepth >= 9 && look.present();
    double f = std::clamp(*r.posterFraction, 0.0, 1.0);
    auto pic = load_still_dynamic(r.path, r.decoder, edge, deep, resolve_clip_desqueeze(r.path, r.decoder, a), false, f,
                                  false);
    fc_av_close(r.path.c_str());  // the batch is done with this clip's decoder
    if (!pic.ok()) return;
    auto list = encode_dynamic_jpeg_base64(fit_picture(*pic, kListEdge), look, kListQuality);
    if (!list.ok()) return;
    res.frames[0] = std::move(*list);
    if (o.hires_edge && !res.hiresFrames.empty())
      if (auto hi = encode_hires_b64(fit_picture(*pic, *o.hires_edge), look); hi.ok())
        res.hiresFrames[0] = std::move(*hi);
  }
};

}  // namespace

// ---- records ----

void from_json(const json& j, ClipRequest& r) {
  // The order of the names is also the order of the array form, and the numbers below index into
  // it. A new field has to change the count, this list and the reads together.
  auto f = fields<12>(j, {"path", "decoder", "lut", "cdl", "colorMode", "sourceColorSpace", "posterFraction",
                          "anamorphic", "treePath", "size", "mtime", "slateOnly"});
  r.path = req_string(f[0], "path");
  r.decoder = req_string(f[1], "decoder");
  r.lut = opt_uint(f[2], "lut");
  r.cdl = opt_uint(f[3], "cdl");
  r.colorMode = opt_string(f[4], "colorMode");
  r.sourceColorSpace = opt_string(f[5], "sourceColorSpace");
  r.posterFraction = opt_double(f[6], "posterFraction");
  r.anamorphic = opt_string(f[7], "anamorphic");
  r.treePath = opt_string(f[8], "treePath");
  r.size = opt_uint(f[9], "size");
  r.mtime = opt_double(f[10], "mtime");
  r.slateOnly = opt_bool(f[11], "slateOnly");
}

void from_json(const json& j, LutSpec& r) {
  auto f = fields<1>(j, {"path"});
  r.path = req_string(f[0], "path");
}

void from_json(const json& j, PersistTarget& r) {
  auto f = fields<6>(j, {"driveId", "captureId", "scanId", "capturedAt", "merge", "replace"});
  r.driveId = req_string(f[0], "driveId");
  r.captureId = req_string(f[1], "captureId");
  r.scanId = opt_string(f[2], "scanId");
  r.capturedAt = opt_string(f[3], "capturedAt");
  r.merge = opt_bool(f[4], "merge");
  r.replace = opt_bool(f[5], "replace");
}

// `hiresFrames` is left out when empty, while `meta` and `error` are written as null, so readers
// find those two keys present.
void to_json(json& o, const ThumbResult& r) {
  o = json::object();
  o["path"] = r.path;
  o["frames"] = r.frames;
  if (!r.hiresFrames.empty()) o["hiresFrames"] = r.hiresFrames;
  o["meta"] = r.meta ? json(*r.meta) : ojson(nullptr);
  o["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
}

// Answers none when the library's root cannot be resolved; the batch then runs without storing.
std::optional<PersistCtx> make_persist_ctx(const PersistTarget& t) {
  auto root = thumbstore::resolved_root();
  if (!root.ok()) return std::nullopt;
  (void)thumbstore::ensure_root(*root);
  return PersistCtx{thumbstore::capture_dir(*root, t.driveId, t.captureId), t};
}

// Absent gives 3; otherwise the number is held to 1 to 5, so 0 becomes 1 and 9 becomes 5.
uint32_t clamp_frames_per_clip(std::optional<uint64_t> v) {
  if (!v) return 3;
  return static_cast<uint32_t>(std::clamp<uint64_t>(*v, 1, 5));
}

// 512 and below mean no hi-res stills at all, and 513 is the least edge used. Larger values are
// cut to `kMaxHiresEdge`.
std::optional<uint32_t> clamp_hires_edge(std::optional<uint64_t> v) {
  if (!v || *v <= 512) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*v, kMaxHiresEdge));
}

// A requested number is held to 1 to 12. Otherwise it is three fifths of the cores, rounded to
// nearest and held to 3 to 12: 8 cores give 26 / 5 = 5, 4 give 2 and so 3, 24 give 14 and so 12.
// Zero cores means the count is unknown.
size_t clamp_concurrency(std::optional<uint64_t> v, unsigned cores) {
  if (v) return static_cast<size_t>(std::clamp<uint64_t>(*v, 1, 12));
  if (cores == 0) return 4;
  return std::clamp<size_t>((3 * static_cast<size_t>(cores) + 2) / 5, 3, 12);
}

// Relative weights for the progress display, not times. With 3 frames, a listed video costs 46, or
// 136 with a slate probe; a vendor-decoded clip or mxf costs 84 or 174. The vendor test comes
// first, so a mov with a vendor decoder takes the higher rate.
uint64_t clip_cost_with_slate(const std::string& ext, const std::string& decoder, uint32_t F, bool slate) {
  static const std::vector<std::string> stills = {"jpg", "png", "tif", "gif", "bmp", "jpeg", "tiff", "webp"};
  static const std::vector<std::string> videos = {"mov", "mp4", "m4v", "avi", "mts", "mpg", "mkv", "m2ts", "mpeg"};
  auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), ext) != v.end(); };
  if (is_vendor_decoder(decoder) || ext == "mxf") return 24ull * F + (slate ? 102 : 12);
  if (in(stills)) return 2;
  if (in(videos)) return 12ull * F + (slate ? 100 : 10);
  return 40;
}

uint64_t request_cost(const ClipRequest& clip, uint32_t F, bool slate) {
  std::string ext = extension_of(clip.path);
  // Only the probe's share counts here: 136 - 46 = 90 for a video at 3 frames, and 0 for a still
  // picture, whose cost is the same with and without a slate.
  if (clip.slateOnly) {
    uint64_t with = clip_cost_with_slate(ext, clip.decoder, F, true);
    uint64_t without = clip_cost_with_slate(ext, clip.decoder, F, false);
    return with > without ? with - without : 0;
  }
  return clip_cost_with_slate(ext, clip.decoder, F, slate);
}

std::vector<ThumbResult> run_thumbnail_batch(const std::vector<ClipRequest>& clips, const BatchOptions& o,
                                             const std::optional<PersistCtx>& persist, std::string* store_error) {
  keep_big_blocks_mapped();
  Batch b(clips, o, persist);
  // A preview neither listens to `CANCEL` nor resets it, so it cannot be stopped by a cancel meant
  // for a capture, nor undo one. A capture clears the flag first, so that an earlier cancel does
  // not end it at once.
  b.flag = o.preview ? &NEVER_CANCEL : &CANCEL;
  if (!o.preview) CANCEL.store(false);

  for (const auto& spec : o.luts) {
    auto l = load_lut(spec.path);
    // An empty path stands for no LUT and is no cause for a warning.
    if (!l && !spec.path.empty())
      log::warn(kLog, "[thumbs] LUT could not be read or parsed, clips will be ungraded: " + spec.path);
    // A LUT that did not load still takes its place in the list; leaving it out would shift the
    // numbers the clips use for the ones after it.
    b.luts.push_back(l ? std::make_shared<const lut::Lut>(std::move(*l)) : nullptr);
    b.lut_names.push_back(l ? spec.path : "");
    if (l) b.capture_luts.push_back(spec.path);
  }
  for (const auto& path : o.cdls) {
    b.cdls.push_back(cdl::load(path));
    b.cdl_names.push_back(b.cdls.back() ? path : "");
  }
  for (const auto& c : clips) b.weight_total += request_cost(c, o.frames_per_clip, o.detect_slate);
  const size_t n = clips.size();
  if (!o.preview)
    events::emit("thumbnails://progress",
                 json{{"done", 0}, {"total", n}, {"weightDone", 0}, {"weightTotal", b.weight_total}});
  // An empty batch ends before anything is stored, so an existing index in the capture folder is
  // left as it is.
  if (n == 0) return {};

  // Sized in full before the threads start: the slot mutexes guard the elements, not a vector that
  // is being resized.
  b.results.resize(n);
  b.entries.resize(n);
  for (size_t i = 0; i < n; ++i) b.slot_mu.push_back(std::make_unique<std::mutex>());
  size_t workers = std::max<size_t>(1, std::min(n, o.concurrency));

  // Declared at function level so that it lasts through the workers and the final index write.
  std::optional<thumbstore::ActiveCapture> active;
  if (persist) {
    active.emplace(persist->folder);
    b.started_by_replace = persist->target.replace;
    if (persist->target.merge) {
      if (auto head = thumbstore::read_capture_head(persist->folder)) {
        b.existing_partial = head->partial;
        b.started_by_replace = persist->target.replace || head->started_by_replace;
      }
    }
  }
  // Discards timeouts counted before this batch, so that the number taken after the workers ends
  // up being this run's own.
  if (!o.preview) (void)fc_av_take_timeouts();

  bool hires_for_store = persist.has_value() && !o.return_frames;
  std::atomic<bool> panicked{false};
  {
    // Several workers are the batch's parallelism: their decoders run on one thread each, as
    // a single-threaded grab does, without a slice thread per core and its memory beside each.
    std::optional<fc::av::SingleThreadDecoders> one_thread_each;
    if (workers > 1) one_thread_each.emplace();
    // Declared after `one_thread_each`, so it is destroyed first: the threads are joined at the
    // end of this block while the decoder setting still holds. What follows can read the batch
    // without its locks.
    std::vector<std::jthread> threads;
    for (size_t w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        CANCEL_TOKEN = b.flag;
        BACKGROUND_WORK = !o.preview;
        HIRES_FOR_STORE = hires_for_store;
        // An exception leaving a thread's function would end the process, so it is caught here and
        // turned into a flag that the other workers check before their next clip.
        try {
          while (!b.flag->load() && !panicked.load()) {
            // Gives each clip to exactly one worker, in list order, so the clips started are an
            // unbroken run from the first one. Numbers past the end just end the loop.
            size_t i = b.next.fetch_add(1);
            if (i >= n) break;
            b.process(i);
          }
        } catch (...) {
          // Outside one clip's own work: the whole batch fails.
          panicked.store(true);
        }
      });
  }
  // Thrown before the final write, so after such a failure the folder keeps whatever index the
  // last checkpoint left.
  if (panicked.load()) throw std::runtime_error("a capture worker failed");

  if (!o.preview) {
    int64_t t = fc_av_take_timeouts();
    if (t >= 1)
      log::warn(kLog, "[thumbs] " + std::to_string(t) + " AVFoundation request(s) timed out this run and fell back");
  }
  bool gave_up = b.breaker.gave_up;
  if (persist) {
    b.final_write(gave_up);
    if (store_error && b.store_error) *store_error = *b.store_error;
  }
  if (o.detect_slate && !o.preview)
    events::emit(
        "thumbnails://slates",
        json{{"found", b.found.load()}, {"probed", b.probed.load()}, {"failed", b.failed.load()}, {"gaveUp", gave_up}});
  // Clips never started because of a cancel have no result and are left out, so the answer can be
  // shorter than `clips` but keeps its order.
  std::vector<ThumbResult> out;
  for (auto& r : b.results)
    if (r) out.push_back(std::move(*r));
  return out;
}

namespace {

app::CommandResult generate_thumbnails_cmd(const app::Call& call) {
  auto all = call.arg<std::vector<ClipRequest>>("clips");
  // A clip the path policy does not give the pages is not read: the refusal is its answer, and
  // the batch runs on the others.
  std::vector<std::optional<std::string>> refused(all.size());
  std::vector<ClipRequest> clips;
  for (size_t i = 0; i < all.size(); ++i) {
    if (Status s = pathpolicy::assert_source(all[i].path); !s.ok()) refused[i] = s.error();
    else clips.push_back(all[i]);
  }
  BatchOptions o;
  o.luts = call.arg<std::optional<std::vector<LutSpec>>>("luts").value_or(std::vector<LutSpec>{});
  o.cdls = call.arg<std::optional<std::vector<std::string>>>("cdls").value_or(std::vector<std::string>{});
  o.frames_per_clip = clamp_frames_per_clip(call.arg<std::optional<uint64_t>>("framesPerClip"));
  auto target = call.arg<std::optional<PersistTarget>>("persist");
  o.return_frames = call.arg<std::optional<bool>>("returnFrames").value_or(true);
  o.hires_edge = clamp_hires_edge(call.arg<std::optional<uint64_t>>("hiresLongEdge"));
  o.anamorphic = parse_anamorphic(call.arg<std::optional<std::string>>("anamorphic"));
  o.concurrency =
      clamp_concurrency(call.arg<std::optional<uint64_t>>("concurrency"), std::thread::hardware_concurrency());
  o.detect_slate = call.arg<std::optional<bool>>("detectSlate").value_or(false);
  o.preview = call.arg<std::optional<bool>>("preview").value_or(false);
  // Quick decoding is only for stills that are shown and not kept: a request with a `persist`
  // target turns it off.
  o.quick = call.arg<std::optional<bool>>("quick").value_or(false) && !target;
  std::optional<PersistCtx> ctx;
  if (target) ctx = make_persist_ctx(*target);
  std::vector<ThumbResult> results;
  std::string store_error;
  try {
    results = run_thumbnail_batch(clips, o, ctx, &store_error);
  } catch (const std::exception& e) {
    // A failed batch is logged and answered with an empty list rather than an error, and the
    // refusals go unmentioned then too.
    log::error(kLog, std::string("[thumbs] capture batch failed: ") + e.what());
    return json::array();
  }
  // Stills the library could not keep are no capture: say so rather than count them.
  if (!store_error.empty()) return err("The stills couldn't be stored: " + store_error + ".");
  // The batch answers its started clips in their order; the refused ones go back in their places.
  ojson out = ojson::array();
  // Position in `results`, moved on only when a result is used. For A, B, C with B refused, the
  // results are A and C, and the answer is A, B's refusal, C. If a cancel kept C from starting, no
  // result matches it and it is left out.
  size_t next = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (refused[i]) {
      ThumbResult r;
      r.path = all[i].path;
      r.error = refused[i];
      out.push_back(json(r));
    } else if (next < results.size() && results[next].path == all[i].path) {
      out.push_back(json(results[next++]));
    }
  }
  return json(out);
}

FC_COMMANDS({{"generate_thumbnails", generate_thumbnails_cmd, app::kBackground}});

}  // namespace

}  // namespace fc::thumbnail
