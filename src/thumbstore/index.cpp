// The capture index: its records and JSON forms, strict and head reads, the atomic write, the
// per-folder lock and the merge of new clips into an existing index.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "common/atomic_file.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

namespace {

// A 32-bit float written in its own shortest form (0.8, not 0.800000011920929).
ojson f32_json(float f) {
  // to_chars gives the shortest digits that read back as the same float, and strtod turns them
  // into the double nearest to that text: 0.8f becomes "0.8" and then 0.8. to_chars writes no
  // terminator, so one is added before strtod reads the buffer.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  if (r.ec != std::errc()) return ojson(static_cast<double>(f));
  *r.ptr = 0;
  return ojson(std::strtod(buf, nullptr));
}

const char* kind_name(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "boolean";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "integer";
    case ojson::value_t::number_float: return "floating point";
    case ojson::value_t::string: return "string";
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    default: return "value";
  }
}

// Field readers; each answers false and fills `e` with the reader's sentence.
struct Fields {
  // Both members are references, so the JSON value and the error string must outlive the reader.
  const ojson& j;
  std::string& e;

  // Null means the key is absent; a key present with a JSON null gives a pointer to that null
  // value, and the readers treat the two cases differently.
  const ojson* find(const char* k) const {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  }
  // Returns false so that a reader can report and leave in one statement.
  bool type_error(const char* k, const ojson& v, const char* want) {
    e = std::string("invalid type: ") + kind_name(v) + ", expected " + want + " for `" + k + "`";
    return false;
  }
  bool missing(const char* k) {
    e = std::string("missing field `") + k + "`";
    return false;
  }
  // When an optional field is absent, out keeps what it held, which is how the record's own
  // defaults survive. A JSON null is a type error here, unlike in opt_str.
  bool str(const char* k, std::string& out, bool required) {
    const ojson* v = find(k);
    if (!v) return required ? missing(k) : true;
    if (!v->is_string()) return type_error(k, *v, "a string");
    out = v->get<std::string>();
    return true;
  }
  // Absent and null both leave the optional as it was.
  bool opt_str(const char* k, std::optional<std::string>& out) {
    const ojson* v = find(k);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return type_error(k, *v, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool boolean(const char* k, bool& out) {
    const ojson* v = find(k);
    if (!v) return true;
    if (!v->is_boolean()) return type_error(k, *v, "a boolean");
    out = v->get<bool>();
    return true;
  }
  template <class U>
  bool uint(const char* k, U& out, bool required) {
    const ojson* v = find(k);
    if (!v) return required ? missing(k) : true;
    // A non-negative number held as a signed integer is accepted too; only negative values and
    // non-integers are refused.
    if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0))
      return type_error(k, *v, "an unsigned integer");
    uint64_t u = v->get<uint64_t>();
    // Checked before narrowing: 4294967296 read into a 32-bit field is reported as out of range
    // and would otherwise become 0.
    if (u > std::numeric_limits<U>::max()) {
      e = "invalid value: integer `" + std::to_string(u) + "` out of range for `" + k + "`";
      return false;
    }
    out = static_cast<U>(u);
    return true;
  }
  bool opt_u64(const char* k, std::optional<uint64_t>& out) {
    const ojson* v = find(k);
    if (!v || v->is_null()) return true;
    // The value is known to be present and not null by now, so the strict reader can do the
    // remaining checks.
    uint64_t u = 0;
    if (!uint(k, u, true)) return false;
    out = u;
    return true;
  }
  bool number(const char* k, double& out, bool required) {
    const ojson* v = find(k);
    if (!v) return required ? missing(k) : true;
    // Integers pass as well, so a fraction written as 1 reads as 1.0.
    if (!v->is_number()) return type_error(k, *v, "a number");
    out = v->get<double>();
    return true;
  }
  bool opt_number(const char* k, std::optional<double>& out) {
    const ojson* v = find(k);
    if (!v || v->is_null()) return true;
    double d = 0;
    if (!number(k, d, true)) return false;
    out = d;
    return true;
  }
};

}  // namespace

// ---- JSON forms ----

void to_json(json& j, const SlateEntry& s) {
  j = json::object();
  j["fraction"] = s.fraction;
  j["score"] = f32_json(s.score);
  j["cropped"] = s.cropped;
}

void to_json(json& j, const ClipEntry& c) {
  j = json::object();
  j["path"] = c.path;
  j["key"] = c.key;
  j["frames"] = c.frames;
  j["size"] = opt(c.size);
  j["mtime"] = opt(c.mtime);
  j["meta"] = c.meta;
  j["hires"] = c.hires;
  j["posterFraction"] = opt(c.poster_fraction);
  j["anamorphic"] = opt(c.anamorphic);
  j["lut"] = opt(c.lut);
  // A missing slate is written as null, whereas origin below is left out altogether when it has no
  // value. clip_entry_from reads either form as empty.
  j["slate"] = c.slate ? json(*c.slate) : ojson(nullptr);
  j["slateProbed"] = c.slate_probed;
  j["slateDetector"] = c.slate_detector;
  j["fmt"] = c.fmt;
  if (c.origin) j["origin"] = *c.origin;
}

void to_json(json& j, const CaptureIndex& i) {
  j = json::object();
  j["version"] = i.version;
  j["captureId"] = i.capture_id;
  j["driveId"] = i.drive_id;
  j["scanId"] = opt(i.scan_id);
  j["capturedAt"] = opt(i.captured_at);
  j["framesPerClip"] = i.frames_per_clip;
  j["luts"] = i.luts;
  j["slateDetected"] = i.slate_detected;
  j["partial"] = i.partial;
  j["startedByReplace"] = i.started_by_replace;
  ojson clips = ojson::array();
  for (const auto& c : i.clips) clips.push_back(json(c));
  j["clips"] = std::move(clips);
}

// The three fields are required, so a slate is read whole or not at all. The score is read as a
// double and narrowed to float at the end.
Result<SlateEntry> slate_from(const ojson& j) {
  std::string e;
  if (!j.is_object()) return err(std::string("invalid type: ") + kind_name(j) + ", expected struct SlateEntry");
  Fields f{j, e};
  SlateEntry s;
  double score = 0;
  if (!f.number("fraction", s.fraction, true) || !f.number("score", score, true)) return err(e);
  const ojson* c = f.find("cropped");
  if (!c) return err("missing field `cropped`");
  if (!c->is_boolean())
    return err(std::string("invalid type: ") + kind_name(*c) + ", expected a boolean for `cropped`");
  s.cropped = c->get<bool>();
  s.score = static_cast<float>(score);
  return s;
}

Result<ClipEntry> clip_entry_from(const ojson& j) {
  if (!j.is_object()) return err(std::string("invalid type: ") + kind_name(j) + ", expected struct ClipEntry");
  std::string e;
  Fields f{j, e};
  ClipEntry c;
  // The chain stops at the first bad field, so the error names that one. Path, key and frames must
  // be present; the others may be missing and then keep the record's defaults.
  if (!f.str("path", c.path, true) || !f.str("key", c.key, true) || !f.uint("frames", c.frames, true) ||
      !f.opt_u64("size", c.size) || !f.opt_number("mtime", c.mtime) || !f.boolean("hires", c.hires) ||
      !f.opt_number("posterFraction", c.poster_fraction) || !f.opt_str("anamorphic", c.anamorphic) ||
      !f.opt_str("lut", c.lut) || !f.boolean("slateProbed", c.slate_probed) ||
      !f.uint("slateDetector", c.slate_detector, false) || !f.uint("fmt", c.fmt, false) ||
      !f.opt_str("origin", c.origin))
    return err(e);
  // Taken over as it stands with no type check, so whatever JSON the metadata holds survives a
  // read and a rewrite.
  if (const ojson* m = f.find("meta")) c.meta = *m;
  // Absent and null mean no slate, but a slate that is present and malformed fails the entire
  // clip.
  if (const ojson* s = f.find("slate"); s && !s->is_null()) {
    auto r = slate_from(*s);
    if (!r) return err(r.error());
    c.slate = *r;
  }
  return c;
}

// One bad clip or look rejects the whole index. Skipping it would be worse: set_clip_poster writes
// back what it read, and the skipped clip would be gone from disk.
Result<CaptureIndex> capture_index_from(const ojson& j) {
  if (!j.is_object()) return err(std::string("invalid type: ") + kind_name(j) + ", expected struct CaptureIndex");
  std::string e;
  Fields f{j, e};
  CaptureIndex i;
  // captureId may be missing, in which case the record's default stays; version, driveId and
  // framesPerClip may not.
  if (!f.uint("version", i.version, true) || !f.str("captureId", i.capture_id, false) ||
      !f.str("driveId", i.drive_id, true) || !f.opt_str("scanId", i.scan_id) ||
      !f.opt_str("capturedAt", i.captured_at) || !f.uint("framesPerClip", i.frames_per_clip, true) ||
      !f.boolean("slateDetected", i.slate_detected) || !f.boolean("partial", i.partial) ||
      !f.boolean("startedByReplace", i.started_by_replace))
    return err(e);
  if (const ojson* l = f.find("luts")) {
    if (!l->is_array()) return err(std::string("invalid type: ") + kind_name(*l) + ", expected a sequence for `luts`");
    for (const auto& v : *l) {
      if (!v.is_string()) return err(std::string("invalid type: ") + kind_name(v) + ", expected a string in `luts`");
      i.luts.push_back(v.get<std::string>());
    }
  }
  const ojson* clips = f.find("clips");
  if (!clips) return err("missing field `clips`");
  if (!clips->is_array())
    return err(std::string("invalid type: ") + kind_name(*clips) + ", expected a sequence for `clips`");
  i.clips.reserve(clips->size());
  for (const auto& c : *clips) {
    auto r = clip_entry_from(c);
    if (!r) return err(r.error());
    i.clips.push_back(std::move(*r));
  }
  return i;
}

Result<CaptureIndex> parse_capture_index(std::string_view text) {
  // One pass: a key seen twice in any object rejects the text.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> repeated;
  ojson::parser_callback_t cb = [&](int, ojson::parse_event_t ev, ojson& parsed) {
    // The stack holds one set of keys for each object still open. In {"a":{"b":1},"b":2} the two
    // "b" land in different sets and pass; in {"b":1,"b":2} the second insert fails and "b" is
    // reported.
    if (ev == ojson::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (ev == ojson::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == ojson::parse_event_t::key && !seen.empty()) {
      auto k = parsed.get<std::string>();
      if (!seen.back().insert(k).second && !repeated) repeated = k;
    }
    return true;
  };
  ojson j;
  try {
    j = ojson::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& ex) {
    return err(ex.what());
  }
  // Has to be checked here, because the parsed value has already merged the repeated keys and no
  // longer shows them.
  if (repeated) return err("duplicate field `" + *repeated + "`");
  return capture_index_from(j);
}

// The cheap counterpart of parse_capture_index for callers that need only the flags and the
// capture time. It gives no reason on failure and doesn't look for repeated keys.
std::optional<CaptureHead> parse_capture_head(std::string_view text) {
  // The clip list is skipped while parsing: no node of it is built.
  ojson::parser_callback_t skip_clips = [](int depth, ojson::parse_event_t ev, ojson& parsed) {
    // Depth 1 limits this to the top-level key; a "clips" deeper inside would be kept. Returning
    // false discards the key together with its value.
    if (ev == ojson::parse_event_t::key && depth == 1 && parsed == "clips") return false;
    return true;
  };
  // With exceptions off, malformed text gives a discarded value. The skipped list is still scanned
  // for syntax, so an index cut off inside its clips has no head either.
  ojson j = ojson::parse(text.begin(), text.end(), skip_clips, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::string e;
  Fields f{j, e};
  CaptureHead h;
  if (!f.opt_str("capturedAt", h.captured_at) || !f.boolean("slateDetected", h.slate_detected) ||
      !f.boolean("partial", h.partial) || !f.boolean("startedByReplace", h.started_by_replace))
    return std::nullopt;
  return h;
}

Result<std::string> serialize_capture_index(const CaptureIndex& i) {
  try {
    std::string out;
    out.reserve(128);
    // The strict handler throws on text that isn't valid UTF-8, which becomes an error here, so
    // nothing altered reaches the file.
    out = json(i).dump(-1, ' ', false, ojson::error_handler_t::strict);
    return out;
  } catch (const std::exception& ex) {
    return err(ex.what());
  }
}

// ---- the lock ----

namespace {
// This mutex guards the map only; the mutexes stored in it are locked by the callers.
struct LockMap {
  std::mutex mu;
  std::unordered_map<std::string, IndexLock> locks;
};
LockMap& INDEX_LOCKS() {
  static LockMap m;
  return m;
}
}  // namespace

IndexLock index_lock(const fs::path& folder) {
  auto& m = INDEX_LOCKS();
  std::lock_guard<std::mutex> g(m.mu);
  for (auto it = m.locks.begin(); it != m.locks.end();) {
    // A count of 1 means only the map still holds the lock, so nobody has it locked or is waiting
    // on it. New copies come from this function under the map's mutex, so erasing can't race with
    // handing one out. Without this sweep, the map would grow with each new folder.
    if (it->second.use_count() == 1) it = m.locks.erase(it);
    else ++it;
  }
  // Keyed by the exact path text, so callers share a lock only if they spell the folder the same
  // way.
  auto& slot = m.locks[folder.native()];
  if (!slot) slot = std::make_shared<std::mutex>();
  // The caller must keep the returned pointer for as long as it holds the mutex, since the map may
  // drop its own copy.
  return slot;
}

// ---- reading and writing ----

Result<std::optional<CaptureIndex>> read_capture_index_strict(const fs::path& folder) {
  fs::path file = folder / kIndexFile;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that doesn't exist counts as having no index yet. Other failures must stay
    // errors, because merge_into_capture takes an empty answer as a fresh folder and would leave
    // out the clips already listed.
    if (errno == ENOENT) return std::optional<CaptureIndex>{};
    return err("couldn't read " + file.string() + ": " + os_error_text(errno));
  }
  ::close(fd);
  auto text = read_file(file);
  if (!text) return err("couldn't read " + file.string() + ": " + text.error());
  auto idx = parse_capture_index(*text);
  if (!idx) return err("couldn't parse " + file.string() + ": " + idx.error());
  return std::optional<CaptureIndex>(std::move(*idx));
}

// Missing, unreadable and malformed indexes all give an empty answer, so this can't tell a new
// folder from a damaged one; read_capture_index_strict can.
std::optional<CaptureHead> read_capture_head(const fs::path& folder) {
  auto text = read_file(folder / kIndexFile);
  if (!text) return std::nullopt;
  return parse_capture_head(*text);
}

// Takes no lock itself. A caller that changes an existing index must hold the folder's lock from
// the read to this write, as set_clip_poster does, or another writer's change is lost.
Status write_capture_index(const fs::path& folder, const CaptureIndex& index) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(detail::ec_text(ec));
  // Turned into text before the file is touched, so an index that can't be serialized leaves the
  // one on disk as it was.
  auto text = serialize_capture_index(index);
  if (!text) return err(text.error());
  // The frames the index lists were written before it without a flush of their own: the
  // durable write brings the whole file system to stable storage first.
  return detail::write_whole(folder / kIndexFile, *text, /*durable=*/true);
}

// ---- merging ----

namespace {

// True when `name` is one of the stills of the key whose safe segment is `seg`.
bool is_still_of(std::string_view name, std::string_view seg) {
  // The length test comes first because the last test indexes just past the segment. The
  // underscore there keeps "abc_1.jpg" from matching the segment "ab".
  if (name.size() <= seg.size() + 1 || name.substr(0, seg.size()) != seg || name[seg.size()] != '_') return false;
  std::string_view r = name.substr(seg.size() + 1);
  if (r == "slate.jpg") return true;
  // For segment K, "K_12_hi.jpg" leaves "12_hi.jpg": d is 2 and the suffix "_hi.jpg" matches.
  // "K_hi.jpg" has no digits after the underscore and is refused.
  size_t d = 0;
  while (d < r.size() && r[d] >= '0' && r[d] <= '9') ++d;
  if (d == 0) return false;
  std::string_view suffix = r.substr(d);
  return suffix == ".jpg" || suffix == "_hi.jpg" || suffix == "_hi.heic";
}

void remove_stills_of(const fs::path& folder, std::string_view seg) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  // Names are collected first and deleted afterwards, because changing a directory while iterating
  // it leaves open which entries are still visited.
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_still_of(name, seg)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code rec;
    // Looks at the entry itself and not through a link, so a link is removed rather than its
    // target, and real directories are left alone.
    auto st = fs::symlink_status(p, rec);
    if (!rec && !fs::is_directory(st)) fs::remove(p, rec);
  }
}

}  // namespace

// Works out the merged clips, looks and head but doesn't write the index; that is left to the
// caller. It does delete stills of replaced clips from disk, and it takes no lock.
Result<MergeResult> merge_into_capture(const fs::path& folder, std::vector<ClipEntry> entries,
                                       const std::vector<std::string>& looks, bool key_only) {
  auto existing = read_capture_index_strict(folder);
  if (!existing) return err(existing.error());
  MergeResult out;
  // With nothing to merge into, the new entries and looks pass through and the head keeps its
  // defaults.
  if (!existing->has_value()) {
    out.clips = std::move(entries);
    out.luts = looks;
    return out;
  }
  CaptureIndex& old = **existing;
  std::set<std::string> keys, paths;
  for (const auto& e : entries) {
    keys.insert(e.key);
    // With key_only the path set stays empty, so an old clip is replaced only by one with the same
    // key and no stills are deleted.
    if (!key_only) paths.insert(e.path);
  }
  std::vector<ClipEntry> kept;
  for (const auto& e : old.clips) {
    // With old clips A under key 1 and B under key 2, a new A under key 3 replaces the first by
    // path. Key 1 isn't among the new keys, so its stills are deleted, and the result is B, then A
    // with key 3.
    bool replaced = keys.count(e.key) || paths.count(e.path);
    if (!replaced) {
      kept.push_back(e);
      continue;
    }
    // The same path under another key: the clip file changed, its old stills go.
    if (!key_only && !keys.count(e.key)) remove_stills_of(folder, safe_seg(e.key));
  }
  // Looked up by key, so findings carry over only to a clip whose file is unchanged; one that came
  // back under a new key starts without them.
  std::map<std::string, SlateEntry> slates;
  std::map<std::string, uint32_t> probed;
  std::map<std::string, double> posters;
  for (const auto& e : old.clips) {
    if (e.slate) slates[e.key] = *e.slate;
    if (e.slate_probed) probed[e.key] = e.slate_detector;
    if (e.poster_fraction) posters[e.key] = *e.poster_fraction;
  }
  for (auto& e : entries) {
    // A slate in the new entry wins; the old one only fills a gap.
    if (!e.slate) {
      if (auto it = slates.find(e.key); it != slates.end()) e.slate = it->second;
    }
    if (auto it = probed.find(e.key); it != probed.end()) {
      e.slate_probed = true;
      // The higher detector number stays, so merging an entry with 0 over one probed with 2 keeps
      // 2. The probed mark is kept even where no slate was found.
      e.slate_detector = std::max(e.slate_detector, it->second);
    }
    if (!e.poster_fraction) {
      if (auto it = posters.find(e.key); it != posters.end()) e.poster_fraction = it->second;
    }
  }
  // Kept clips come first in their old order, then the new entries in theirs, so a replaced clip
  // moves to the end.
  out.clips = std::move(kept);
  for (auto& e : entries) out.clips.push_back(std::move(e));
  // Old looks keep their order and new ones follow without repeats: [a, b] merged with [b, c]
  // gives [a, b, c].
  out.luts = old.luts;
  for (const auto& l : looks)
    if (std::find(out.luts.begin(), out.luts.end(), l) == out.luts.end()) out.luts.push_back(l);
  // The old capture time and flags go back to the caller, which would otherwise have to read the
  // index again to preserve them.
  out.head = CaptureHead{old.captured_at, old.slate_detected, old.partial, old.started_by_replace};
  return out;
}

// Null means there is no earlier capture and leaves the entries alone. A poster already set in an
// entry is not overwritten.
void carry_posters(const CaptureIndex* earlier, std::vector<ClipEntry>& entries) {
  if (!earlier) return;
  std::map<std::string, double> posters;
  for (const auto& e : earlier->clips)
    if (e.poster_fraction) posters[e.key] = *e.poster_fraction;
  for (auto& e : entries) {
    if (e.poster_fraction) continue;
    if (auto it = posters.find(e.key); it != posters.end()) e.poster_fraction = it->second;
  }
}

// Counts up from frame 0 and stops at the first gap: with frames 0, 1 and 3 on disk the answer is
// 2. A lookup error ends the count just like a missing file.
uint32_t contiguous_frames(const fs::path& folder, std::string_view key) {
  std::string seg = safe_seg(key);
  uint32_t n = 0;
  std::error_code ec;
  while (fs::is_regular_file(folder / frame_name(seg, n), ec)) ++n;
  return n;
}

Status set_clip_poster(const fs::path& folder, std::string_view key, double fraction) {
  // Read, change and write happen under one lock, so two poster changes in the same folder can't
  // overwrite each other.
  return with_index_lock(folder, [&]() -> Status {
    auto idx = read_capture_index_strict(folder);
    // A missing index and one that can't be read or parsed give the same message here.
    if (!idx || !idx->has_value()) return err("capture index missing");
    CaptureIndex& i = **idx;
    for (auto& c : i.clips) {
      // Only the first clip with this key is changed, and the entire index is then rewritten.
      // Without a match nothing is written.
      if (c.key == key) {
        c.poster_fraction = fraction;
        return write_capture_index(folder, i);
      }
    }
    return err("clip not in capture");
  });
}

}  // namespace fc::thumbstore
