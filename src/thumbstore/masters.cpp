// Master stills: full-quality exports kept in the masters area with a preview and a record.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

namespace {}  // namespace

// Builds the file name stem shared by a still, its preview and its record: the key, an underscore
// and the fraction in thousandths padded to four digits, so 0.5 gives "_0500" and 1.0 gives
// "_1000". Fractions that round to the same thousandth share a stem.
std::string master_stem(std::string_view key, double fraction) {
  // NaN is the one value unequal to itself. It becomes 0 first because neither clamp nor lround
  // gives a usable result for it.
  if (!(fraction == fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  long thousandths = std::lround(fraction * 1000.0);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04ld", thousandths);
  return std::string(key) + "_" + buf;
}

// These member names must match the keys table in master_from, or saved records no longer read
// back.
void to_json(json& j, const MasterStill& m) {
  j = json::object();
  j["key"] = m.key;
  j["path"] = m.path;
  j["driveId"] = m.drive_id;
  j["fraction"] = m.fraction;
  j["width"] = m.width;
  j["height"] = m.height;
  j["bitDepth"] = m.bit_depth;
  j["bytes"] = m.bytes;
  j["savedAt"] = m.saved_at;
  j["file"] = m.file;
  j["preview"] = m.preview;
}

// The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
std::string master_record_text(const MasterStill& m) {
  return json(m).dump(2, ' ', false, ojson::error_handler_t::replace);
}

// Accepts a record as an object or as a positional array, where 10 elements means no preview and
// 11 includes one. One missing required field, wrong type or out-of-range number rejects the whole
// record; extra object keys are ignored.
Result<MasterStill> master_from(const ojson& j) {
  // The order matters: an index here is also the position in the array form and the number passed
  // to str and uint below.
  static const char* keys[] = {"key",      "path",  "driveId", "fraction", "width",  "height",
                               "bitDepth", "bytes", "savedAt", "file",     "preview"};
  auto get = [&](size_t i) -> const ojson* {
    if (j.is_array()) return i < j.size() ? &j[i] : nullptr;
    auto it = j.find(keys[i]);
    return it == j.end() ? nullptr : &*it;
  };
  if (!j.is_object() && !(j.is_array() && (j.size() == 10 || j.size() == 11)))
    return err("invalid type: expected struct MasterStill");
  MasterStill m;
  auto str = [&](size_t i, std::string& out, bool required) -> bool {
    const ojson* v = get(i);
    if (!v) return !required;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  // Takes integers only, so 1920.0 is refused, as is a negative value. The max passed in matches
  // the field's width, which keeps the narrowing casts below lossless.
  auto uint = [&](size_t i, uint64_t max, uint64_t& out) -> bool {
    const ojson* v = get(i);
    if (!v || !v->is_number_integer()) return false;
    if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return false;
    uint64_t u = v->get<uint64_t>();
    if (u > max) return false;
    out = u;
    return true;
  };
  uint64_t w = 0, h = 0, bd = 0, bytes = 0;
  const ojson* fr = get(3);
  if (!str(0, m.key, true) || !str(1, m.path, true) || !str(2, m.drive_id, true) || !fr || !fr->is_number() ||
      !uint(4, 0xFFFFFFFFu, w) || !uint(5, 0xFFFFFFFFu, h) || !uint(6, 0xFF, bd) ||
      !uint(7, std::numeric_limits<uint64_t>::max(), bytes) || !str(8, m.saved_at, true) || !str(9, m.file, true) ||
      !str(10, m.preview, false))
    return err("not a master still record");
  m.fraction = fr->get<double>();
  m.width = static_cast<uint32_t>(w);
  m.height = static_cast<uint32_t>(h);
  m.bit_depth = static_cast<uint8_t>(bd);
  m.bytes = bytes;
  return m;
}

// Stores the still first, then the preview, and the record last. Since list_masters starts from
// the .json files, a failure part way never leaves a new record for a still that was not stored.
Result<MasterStill> save_master(const fs::path& root, const MasterStill& tmpl, const fs::path& source,
                                const std::optional<std::string>& preview_jpeg, bool is_jpeg) {
  fs::path dir = masters_dir(root, tmpl.drive_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(detail::ec_text(ec));
  // The key names files: only its safe segment may (a clip key is its own safe segment).
  std::string stem = master_stem(safe_seg(tmpl.key), tmpl.fraction);
  // The "_full" suffix keeps a JPEG still apart from its preview, which is named stem plus ".jpg"
  // in the same folder.
  fs::path still = dir / (stem + (is_jpeg ? "_full.jpg" : ".tif"));
  if (Status s = detail::copy_file_whole(source, still); !s)
    return err("could not store the master still: " + s.error());
  MasterStill rec = tmpl;
  struct stat st {};
  rec.bytes = ::stat(still.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : tmpl.bytes;
  // The template's preview is dropped, so the record names a preview only when this call wrote
  // one. A failed preview is logged and does not fail the save.
  rec.preview.clear();
  if (preview_jpeg) {
    fs::path pv = dir / (stem + ".jpg");
    if (Status s = write_file_atomic(pv, *preview_jpeg); s) {
      rec.preview = detail::path_text(fs::absolute(pv, ec));
    } else {
      log::warn("desktop_lib::thumbstore", "save_master: could not write the preview: " + s.error());
    }
  }
  rec.file = detail::path_text(fs::absolute(still, ec));
  if (Status s = write_file_atomic(dir / (stem + ".json"), master_record_text(rec)); !s) return err(s.error());
  return rec;
}

// A missing folder gives an empty list, and an unreadable or malformed record is skipped without
// hiding the others. The result follows directory order, which is unspecified.
std::vector<MasterStill> list_masters(const fs::path& root, std::string_view drive_id) {
  std::vector<MasterStill> out;
  fs::path dir = masters_dir(root, drive_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json" || !fs::is_regular_file(p, ec)) continue;
    auto text = read_file(p);
    if (!text || !fc::valid_utf8(*text)) continue;
    auto j = parse_ojson(*text);
    if (!j) continue;
    auto rec = master_from(*j);
    if (!rec) continue;
    if (!fs::is_regular_file(rec->file, ec)) {
      // After a move of the library the record still names the old root: find the still
      // again beside its record in the current masters folder.
      fs::path here = dir / fs::path(rec->file).filename();
      if (rec->file.empty() || !fs::is_regular_file(here, ec)) continue;
      // Only the returned copy gets the new paths; the record on disk keeps the old ones, so this
      // lookup repeats on the next listing.
      rec->file = detail::path_text(here);
      if (!rec->preview.empty() && !fs::is_regular_file(rec->preview, ec)) {
        fs::path pv = dir / fs::path(rec->preview).filename();
        rec->preview = fs::is_regular_file(pv, ec) ? detail::path_text(pv) : std::string();
      }
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace fc::thumbstore
