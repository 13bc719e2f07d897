// One catalogue as a drive-scan tree with its clip metadata (the NfParsed answer).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "camera/clip_meta.hpp"
#include "camera/exif_meta.hpp"
#include "catalog/localscan.hpp"
#include "catalog/neofinder_file.hpp"
#include "common/meta_text.hpp"
#include "common/utf8.hpp"
#include "snapshots/snapshot.hpp"

namespace fc::neofinder {

namespace {

// Texts from a catalogue: Unicode white space trimmed, empty counts as absent.
std::optional<std::string> clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = metatext::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

template <class... T>
std::optional<std::string> first_of(const T&... s) {
  std::optional<std::string> out;
  ((out ? void() : void(out = clean(s))), ...);
  return out;
}

void join_into(std::string& out, const std::optional<std::string>& s) {
  auto c = clean(s);
  if (!c) return;
  if (!out.empty()) out += ", ";
  out += *c;
}

std::optional<std::string> keywords(const Iptc& ip) {
  std::string out;
  for (int k : {14, 19}) {
    if (!ip.texts[k]) continue;
    std::string t = *ip.texts[k];
    std::replace(t.begin(), t.end(), '\r', '\n');
    size_t a = 0;
    while (a <= t.size()) {
      size_t b = t.find('\n', a);
      if (b == std::string::npos) b = t.size();
      join_into(out, t.substr(a, b - a));
      a = b + 1;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string shutter_text(const Rational& r) {
  double x = r.value();
  if (x < 1) return fmt::format("1/{} s", static_cast<int64_t>(std::round(1 / x)));
  if (std::fabs(x - std::round(x)) <= 0.000001) return fmt::format("{} s", static_cast<int64_t>(std::round(x)));
  return fmt::format("{:.1f} s", x);
}

void append_name(std::string& out, const Item& it) {
  if (!it.name) return;
  for (char c : *it.name) out += c == '/' ? ':' : c;
}

// Milliseconds since 1970 of minute stamps, remembered: a catalogue's items share few distinct
// stamps, and each look-up asks the time zone several times.
class StampCache {
 public:
  std::optional<int64_t> operator()(uint32_t minutes) {
    Slot& s = slots_[minutes % kSlots];
    if (!s.used || s.minutes != minutes) s = {true, minutes, epoch_ms(minutes)};
    return s.ms;
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct Slot {
    bool used = false;
    uint32_t minutes = 0;
    std::optional<int64_t> ms;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// An item's name as it appears in the tree ("/" becomes ":"); `scratch` holds it when it changes.
std::string_view tree_name(const Item& it, std::string& scratch) {
  std::string_view n = it.name.value_or(std::string_view());
  if (n.find('/') == std::string_view::npos) return n;
  scratch.clear();
  append_name(scratch, it);
  return scratch;
}

// f(0) to f(runs - 1), each on a thread of its own but the first, which runs here (as do those
// for which no thread can be had); the first failure is thrown once all have ended.
template <class F>
void in_parallel(size_t runs, F f) {
  std::vector<std::exception_ptr> failed(runs);
  auto run = [&](size_t r) {
    try {
      f(r);
    } catch (...) {
      failed[r] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t r = 1; r < runs; ++r) {
    try {
      threads.emplace_back(run, r);
    } catch (const std::system_error&) {
      run(r);
    }
  }
  run(0);
  for (auto& th : threads) th.join();
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// The kept items as a tree: each kept folder's (and the root's) kept children, folders first,
// then by lower-cased name, equal keys in reverse catalogue order.
struct Tree {
  std::vector<uint32_t> start;  // by item id (0 the root): children at list[start[id]..start[id + 1])
  std::vector<uint32_t> list;   // item indices
};

Tree kept_tree(const Catalog& c, const Kept& k) {
  const size_t n = c.items.size();
  Tree t;
  t.start.assign(n + 2, 0);
  for (size_t i = 0; i < n; ++i)
    if (k.kept[i]) ++t.start[c.items[i].parent + 1];
  for (size_t id = 1; id < t.start.size(); ++id) t.start[id] += t.start[id - 1];
  t.list.resize(t.start[n + 1]);
  std::vector<uint32_t> fill(t.start.begin(), t.start.end() - 1);
  for (size_t i = n; i-- > 0;)
    if (k.kept[i]) t.list[fill[c.items[i].parent]++] = uint32_t(i);

  struct Key {
    bool file;
    uint32_t off, len;  // of the lower-cased name in `lower`
    uint32_t pos;
    uint32_t item;
  };
  // The folders from `from` to `to` (ids) sorted, each on its own.
  auto sort_folders = [&](size_t from, size_t to) {
    std::vector<Key> keys;
    std::string lower, scratch;
    for (size_t id = from; id < to; ++id) {
      uint32_t a = t.start[id], b = t.start[id + 1];
      if (b - a < 2) continue;
      keys.clear();
      lower.clear();
      for (uint32_t p = a; p < b; ++p) {
        const Item& it = c.items[t.list[p]];
        size_t off = lower.size();
        append_full_lower(lower, tree_name(it, scratch));
        keys.push_back({!it.is_folder(), uint32_t(off), uint32_t(lower.size() - off), p - a, t.list[p]});
      }
      const std::string_view low = lower;
      std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        if (x.file != y.file) return !x.file;
        if (int r = low.substr(x.off, x.len).compare(low.substr(y.off, y.len)); r != 0) return r < 0;
        return x.pos < y.pos;
      });
      for (uint32_t p = a; p < b; ++p) t.list[p] = keys[p - a].item;
    }
  };
  // In runs of folders with about as many children each, on threads of their own.
  const size_t total = t.list.size();
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  const size_t runs = std::clamp<size_t>(total / (1u << 16), 1, threads);
  std::vector<size_t> edge(runs + 1, n + 1);
  edge[0] = 0;
  for (size_t r = 1; r < runs; ++r)
    edge[r] =
        size_t(std::lower_bound(t.start.begin(), t.start.end() - 1, uint32_t(total * r / runs)) - t.start.begin());
  in_parallel(runs, [&](size_t r) { sort_folders(edge[r], edge[r + 1]); });
  return t;
}

// Milliseconds since 1970 of the kept files' stamps, by item index; kNoStamp for none.
constexpr int64_t kNoStamp = INT64_MIN;
struct Stamps {
  std::vector<int64_t> modified, created;
};

template <class Int>
void put_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The tree as compact JSON, written without recursion.
void write_tree(const Catalog& c, const Tree& t, const Stamps& stamps, const std::string& root_name, std::string& out) {
  std::string scratch;
  struct Frame {
    uint32_t begin, next, end;
  };
  std::vector<Frame> stack;
  auto open = [&](uint32_t id) {  // 0: the root
    const Item* it = id ? &c.items[id - 1] : nullptr;
    out += "{\"name\":";
    json_string(out, it ? tree_name(*it, scratch) : std::string_view(root_name));
    if (!it || it->is_folder()) {
      out += ",\"kind\":\"directory\",\"children\":[";
      stack.push_back({t.start[id], t.start[id], t.start[id + 1]});
      return;
    }
    out += ",\"kind\":\"file\",\"size\":";
    put_int(out, it->size);
    if (int64_t m = stamps.modified[id - 1]; m != kNoStamp) {
      out += ",\"lastModified\":";
      put_int(out, m);
    }
    if (int64_t m = stamps.created[id - 1]; m != kNoStamp) {
      out += ",\"created\":";
      put_int(out, m);
    }
    out += '}';
  };
  open(0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      out += "]}";
      stack.pop_back();
      continue;
    }
    if (f.next > f.begin) out += ',';
    uint32_t item = t.list[f.next++];
    open(item + 1);  // may grow the stack; `f` is not used after this
  }
}

}  // namespace

std::vector<uint32_t> by_depth(const Catalog& c) {
  std::vector<uint32_t> count(kMaxDepth + 2, 0);
  for (uint32_t d : c.depth) ++count[std::min<uint32_t>(d, kMaxDepth + 1)];
  std::vector<uint32_t> start(count.size(), 0);
  for (size_t d = 1; d < count.size(); ++d) start[d] = start[d - 1] + count[d - 1];
  std::vector<uint32_t> order(c.items.size());
  for (uint32_t i = 0; i < c.items.size(); ++i) order[start[std::min<uint32_t>(c.depth[i], kMaxDepth + 1)]++] = i;
  return order;
}

Kept kept(const Catalog& c) {
  Kept k;
  k.kept.assign(c.items.size(), false);
  for (uint32_t i : by_depth(c)) {
    const Item& it = c.items[i];
    bool parent_kept = it.parent == 0 || k.kept[it.parent - 1];
    if (!parent_kept || snapshot::is_skipped(it.name.value_or(std::string_view()))) continue;
    k.kept[i] = true;
    if (it.is_folder()) {
      ++k.folders;
    } else {
      ++k.files;
      k.total_bytes += it.size;
    }
  }
  return k;
}

std::vector<std::string> tree_paths(const Catalog& c, const std::string& root_name) {
  std::vector<std::string> paths(c.items.size());
  for (uint32_t i : by_depth(c)) {
    const Item& it = c.items[i];
    std::string p = it.parent == 0 ? root_name : paths[it.parent - 1];
    p += '/';
    append_name(p, it);
    paths[i] = std::move(p);
  }
  return paths;
}

std::optional<std::string> clip_meta(const Item& it) {
  if (it.label() == 0 && !it.meta) return std::nullopt;
  thumbnail::ClipMeta cm;
  bool any = false;
  auto set = [&](auto& field, auto value) {
    if (!value) return;
    field = std::move(*value);
    any = true;
  };
  static const char* const kLabels[] = {"", "Orange", "Red", "Yellow", "Blue", "Purple", "Green", "Gray"};
  uint32_t label = it.label();
  if (label >= 1 && label <= 7) set(cm.label, std::optional<std::string>(kLabels[label]));
  else if (label >= 8) set(cm.label, std::optional<std::string>("Label " + std::to_string(label)));
  if (it.meta) {
    const Meta& m = *it.meta;
    if (m.media) {
      if (m.media->width.value_or(0) != 0) set(cm.width, m.media->width);
      if (m.media->height.value_or(0) != 0) set(cm.height, m.media->height);
      if (m.media->duration_s.value_or(0) != 0) set(cm.durationS, std::optional<double>(*m.media->duration_s));
      set(cm.codec, clean(m.media->codec));
    }
    if (m.fps && std::isfinite(*m.fps) && *m.fps > 0) set(cm.fps, m.fps);
    std::optional<uint32_t> kbps = m.bitrate_kbps ? m.bitrate_kbps : m.media ? m.media->bitrate_kbps : std::nullopt;
    if (kbps.value_or(0) != 0) set(cm.bitrate, std::optional<uint64_t>(uint64_t(*kbps) * 1000));
    if (m.audio_channels.value_or(0) != 0) set(cm.audioChannels, m.audio_channels);
    set(cm.audioCodec, clean(m.audio_codec));
    set(cm.timecode, clean(m.timecode));
    set(cm.lens, clean(m.lens));
    const Exif* ex = m.exif.get();
    const Iptc* ip = m.iptc.get();
    static const std::optional<std::string> kNone;
    auto iptc = [&](int k) -> const std::optional<std::string>& { return ip ? ip->texts[k] : kNone; };
    auto exif = [&](int k) -> const std::optional<std::string>& { return ex ? ex->texts[k] : kNone; };
    auto id3 = [&](int k) -> const std::optional<std::string>& {
      return m.id3 ? (k == 0 ? m.id3->text0 : m.id3->text1) : kNone;
    };
    if (ex) {
      set(cm.camera, exif_meta::compose_camera(clean(ex->texts[1]), clean(ex->texts[2])));
      if (ex->iso != 0) set(cm.iso, std::optional<std::string>(std::to_string(ex->iso)));
      if (ex->f_number) set(cm.aperture, std::optional<std::string>(fmt::format("f/{}", *ex->f_number)));
      if (ex->exposure) set(cm.shutter, std::optional<std::string>(shutter_text(*ex->exposure)));
      if (ex->focal_mm != 0) set(cm.focalLength, std::optional<std::string>(std::to_string(ex->focal_mm) + " mm"));
      if (ex->gps && (ex->latitude != 0 || ex->longitude != 0)) {
        set(cm.gps, std::optional<std::string>(fmt::format("{:.6f}, {:.6f}", ex->latitude, ex->longitude)));
        if (ex->altitude != 0) set(cm.altitude, std::optional<double>(std::round(ex->altitude * 10) / 10));
        if (ex->heading != 0) set(cm.heading, std::optional<double>(ex->heading));
      }
    }
    if (m.date) {
      const DateTime& d = *m.date;
      set(cm.dateTaken, std::optional<std::string>(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month,
                                                               d.day, d.hour, d.minute, d.second)));
    } else if (ex && valid_minutes(ex->date_minutes)) {
      set(cm.dateTaken, std::optional<std::string>(naive_iso(local_seconds(ex->date_minutes), ' ').substr(0, 16)));
    }
    set(cm.title, first_of(iptc(3), iptc(1), id3(0)));
    set(cm.caption, first_of(iptc(0), m.caption, exif(0)));
    if (ip) set(cm.keywords, keywords(*ip));
    set(cm.creator, first_of(iptc(5), exif(4), id3(1)));
    set(cm.copyright, first_of(iptc(15), exif(5)));
    set(cm.credit, clean(iptc(7)));
    if (ip && ip->rating >= 1 && ip->rating <= 5) set(cm.rating, std::optional<int8_t>(int8_t(ip->rating)));
    set(cm.usageTerms, clean(iptc(18)));
    std::string place;
    for (int k : {17, 9, 10, 11}) join_into(place, iptc(k));
    if (!place.empty()) set(cm.place, std::optional<std::string>(place));
    std::string contact;
    for (const auto& t : m.contact) join_into(contact, t);
    if (!contact.empty()) set(cm.creatorContact, std::optional<std::string>(contact));
    set(cm.comment, clean(m.comment));
    if (m.digest && !m.digest->empty()) {
      std::string hex;
      for (unsigned char b : *m.digest) hex += fmt::format("{:02x}", b);
      set(cm.md5, std::optional<std::string>(hex));
    }
  }
  if (!any) return std::nullopt;
  cm.metaSource = "neofinder";
  return thumbnail::to_json_text(cm);
}

namespace {

// The JSON-escaped tree paths of folders ("\"Drive/Top" with its opening quote and without a
// closing one), made when first asked for. Escaping is byte by byte, so a path's escaped text
// is its folder's followed by the escaped "/name".
class FolderKeys {
 public:
  FolderKeys(const Catalog& c, const std::string& root_name) : c_(c) {
    json_string(text_, root_name);
    text_.pop_back();
    at_.emplace(0, std::pair<size_t, size_t>{0, text_.size()});
  }
  std::string_view operator()(uint32_t id) {
    auto found = at_.find(id);
    if (found == at_.end()) {
      climb_.clear();
      for (uint32_t f = id; !at_.count(f); f = c_.items[f - 1].parent) climb_.push_back(f);
      for (size_t j = climb_.size(); j-- > 0;) {
        uint32_t f = climb_[j];
        auto [from, len] = at_.at(c_.items[f - 1].parent);
        size_t start = text_.size();
        text_.resize(start + len);
        std::copy_n(text_.data() + from, len, text_.data() + start);
        append_slash_name(text_, c_.items[f - 1]);
        found = at_.emplace(f, std::pair<size_t, size_t>{start, text_.size() - start}).first;
      }
    }
    return std::string_view(text_).substr(found->second.first, found->second.second);
  }
  // The escaped "/name" of an item, without quotes.
  void append_slash_name(std::string& out, const Item& it) {
    name_.assign("/");
    append_name(name_, it);
    size_t from = out.size();
    json_string(out, name_);
    out.erase(from, 1);  // the opening quote
    out.pop_back();      // the closing one
  }

 private:
  const Catalog& c_;
  std::string text_;
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> at_;  // folder id: its key in text_
  std::vector<uint32_t> climb_;
  std::string name_;
};

// Keys seen, to find a repeated one.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t cap = 64;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, {});
  }
  // False when the key (never empty: keys are quoted) was added before.
  bool add(std::string_view key) {
    size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      if (slots_[i].empty()) {
        slots_[i] = key;
        return true;
      }
      if (slots_[i] == key) return false;
    }
  }

 private:
  std::vector<std::string_view> slots_;
};

// The clip metadata of a run of items as the clipMeta object's members, each with a comma
// before it: `,"Drive/Top/clip.mov":{...}`.
struct MetaRun {
  std::string text;
  struct Entry {
    size_t key_at, key_len, end;  // the quoted key, and the end of the member
  };
  std::vector<Entry> entries;
  std::exception_ptr failed;
};

bool may_have_meta(const Item& it) { return !it.is_folder() && (it.meta || it.label() != 0); }

// The clip metadata of the kept files in one run of the catalogue's items.
void meta_run(const Catalog& c, const Kept& k, const std::string& root_name, size_t from, size_t to, MetaRun& run) {
  try {
    // Room for all of the run at once, as for the answer: growing by copies would hold two
    // copies for a while, and room that is not written costs no memory.
    uint64_t room = 0;
    for (size_t i = from; i < to; ++i) {
      const Item& it = c.items[i];
      if (k.kept[i] && may_have_meta(it)) room += 2048 + 4 * (it.name ? it.name->size() : 0) + 6 * root_name.size();
    }
    run.text.reserve(static_cast<size_t>(room));
    FolderKeys folder_key(c, root_name);
    for (size_t i = from; i < to; ++i) {
      const Item& it = c.items[i];
      if (!k.kept[i] || !may_have_meta(it)) continue;
      auto m = clip_meta(it);
      if (!m) continue;
      run.text += ',';
      size_t key_at = run.text.size();
      run.text += folder_key(it.parent);
      folder_key.append_slash_name(run.text, it);
      run.text += '"';
      size_t key_len = run.text.size() - key_at;
      run.text += ':';
      run.text += *m;
      run.entries.push_back({key_at, key_len, run.text.size()});
    }
  } catch (...) {
    run.failed = std::current_exception();
  }
}

// The files' stamps, worked out on a thread of their own while the catalogue is decoded: they
// come straight from the item records, which decode checks (its answer is awaited before the
// stamps are used). The time zone look-ups are serialised by the C library, so one thread.
class StampWork {
 public:
  explicit StampWork(std::string_view bytes) {
    auto work = [this, bytes] {
      try {
        compute(bytes);
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      thread_ = std::thread(work);
    } catch (const std::system_error&) {
      work();  // no thread to be had: done here
    }
  }
  StampWork(const StampWork&) = delete;
  StampWork& operator=(const StampWork&) = delete;
  ~StampWork() {
    stop_ = true;  // not wanted after all (the catalogue was refused)
    if (thread_.joinable()) thread_.join();
  }
  const Stamps& wait() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(failed_);
    return stamps_;
  }

 private:
  void compute(std::string_view s) {
    if (s.size() < 200) return;
    const uint64_t count = le32_at(s, 56);
    if (s.size() < 200 + 36 * count) return;  // decode refuses it
    stamps_.modified.assign(count, kNoStamp);
    stamps_.created.assign(count, kNoStamp);
    StampCache stamp;
    for (uint64_t k = 0; k < count; ++k) {
      if (k % 4096 == 0 && stop_) return;
      const char* rec = s.data() + 200 + 36 * k;
      if (le32_at(rec + 16) & 0x80000000u) continue;  // a folder
      if (auto m = stamp(le32_at(rec + 28))) stamps_.created[k] = *m;
      if (auto m = stamp(le32_at(rec + 32))) stamps_.modified[k] = *m;
    }
  }
  Stamps stamps_;
  std::exception_ptr failed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Threads that work beside the tree's sorting and writing: the kept files' clip metadata, in
// runs of the catalogue.
class MetaWork {
 public:
  MetaWork(const Catalog& c, const Kept& k, const std::string& root_name) {
    const size_t n = c.items.size();
    constexpr size_t kPerRun = 1u << 16;
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    size_t runs = std::clamp<size_t>(n / kPerRun, 1, std::min<size_t>(hw, 8));
    runs_.resize(runs);
    for (size_t r = 0; r < runs; ++r) {
      auto work = [&c, &k, &root_name, this, r, from = n * r / runs, to = n * (r + 1) / runs] {
        meta_run(c, k, root_name, from, to, runs_[r]);
      };
      try {
        threads_.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // no thread to be had: done here
      }
    }
  }
  MetaWork(const MetaWork&) = delete;
  MetaWork& operator=(const MetaWork&) = delete;
  ~MetaWork() { join(); }

  // Waits for the work; hands over the runs, in catalogue order.
  std::vector<MetaRun> wait() {
    join();
    for (const auto& r : runs_)
      if (r.failed) std::rethrow_exception(r.failed);
    return std::move(runs_);
  }

 private:
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<MetaRun> runs_;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<std::string> parse_path(const std::string& path, const std::string& root_name) {
  std::string out;
  std::vector<MetaRun> runs;
  Kept k;
  {
    // The catalogue's bytes and decoded form are let go once the tree is written and the clip
    // metadata made, before that is joined onto the answer.
    auto bytes = read_catalog(path);
    if (!bytes) return err(bytes.error());
    StampWork stamps(bytes->view());
    auto c = decode(bytes->view(), true);
    if (!c) return err(c.error());
    k = kept(*c);
    const size_t n = c->items.size();
    MetaWork metas(*c, k, root_name);

    // Room for the whole answer at once, so it is never copied while it grows (room that is
    // not written costs no memory): the tree's names and fixed text, and a guess for the clip
    // metadata.
    uint64_t room = 256 + 6 * root_name.size();
    for (size_t i = 0; i < n; ++i) {
      if (!k.kept[i]) continue;
      const Item& it = c->items[i];
      uint64_t name = it.name ? it.name->size() : 0;
      room += it.is_folder() ? name + 64 : name + 128;
      if (!it.is_folder() && (it.meta || it.label() != 0)) room += 2048 + 2 * name;
    }
    out.reserve(static_cast<size_t>(room));
    out += "{\"tree\":";
    Tree tree = kept_tree(*c, k);
    write_tree(*c, tree, stamps.wait(), root_name, out);
    runs = metas.wait();
  }

  // Clip metadata by tree path, in catalogue order; a later item with the same path replaces
  // the earlier record (rare: then the members are gathered by path first).
  out += ",\"clipMeta\":{";
  const size_t meta_at = out.size();
  size_t entries = 0;
  for (const auto& r : runs) entries += r.entries.size();
  KeySet seen(entries);
  bool repeated = false;
  for (const auto& r : runs) {
    for (const auto& e : r.entries)
      if (!seen.add(std::string_view(r.text).substr(e.key_at, e.key_len))) repeated = true;
    if (repeated) break;
  }
  if (!repeated) {
    for (auto& r : runs) {
      out.append(r.text, out.size() > meta_at || r.text.empty() ? 0 : 1);
      std::string().swap(r.text);  // its memory, back as soon as it is copied
    }
  } else {
    std::unordered_map<std::string_view, size_t> at;
    std::vector<std::pair<std::string_view, std::string_view>> members;  // key, value
    for (const auto& r : runs) {
      const std::string_view text = r.text;
      for (const auto& e : r.entries) {
        const size_t value_at = e.key_at + e.key_len + 1;
        std::string_view key = text.substr(e.key_at, e.key_len), value = text.substr(value_at, e.end - value_at);
        auto [pos, fresh] = at.try_emplace(key, members.size());
        if (fresh) members.emplace_back(key, value);
        else members[pos->second].second = value;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out += members[i].first;
      out += ':';
      out += members[i].second;
    }
  }
  out += "},\"fileCount\":" + std::to_string(k.files) + ",\"folderCount\":" + std::to_string(k.folders) +
         ",\"totalBytes\":" + std::to_string(k.total_bytes) + "}";
  return out;
}

}  // namespace fc::neofinder
