/*
 * Reads the status of a USB label printer and prints a label image on it. A print goes through
 * read_media for the loaded roll, media_for for its geometry, decode_grey and a brightness
 * threshold for the dots, raster::encode for the job, and send_bytes once per copy. Failures
 * travel as records or Status values, and the two public entry points turn exceptions into the
 * same records. The sole state shared between calls is the replaceable retry wait, guarded by its
 * mutex.
 */
#include "labels/labelprinter.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "bridges/usb_ql.hpp"
#include "labels/raster.hpp"

namespace fc::labelprinter {

namespace {

constexpr uint32_t kStatusTimeoutMs = 5000;
constexpr uint32_t kJobTimeoutMs = 60000;
constexpr int kMaxTries = 12;
constexpr std::chrono::milliseconds kRetryWait{300};
constexpr size_t kMessageCap = 256;

const char* const kInUse = "The printer is in use by another app or a print queue.";

// A length_mm of 0 marks continuous tape, and feed_dots is then 0 too because the label has no
// fixed length.
struct RollRow {
  uint8_t width_mm;
  uint8_t length_mm;
  uint32_t dots;
  uint32_t feed_dots;
  uint32_t offset;
};

// Row {29, 90, 306, 991, 6} reads: 29 x 90 mm label, 306 dots across, 991 dots long, 6 blank dots
// before the printable area. The 102 mm rows are found by media_for like the others, but
// raster::encode refuses them, since 1164 + 12 dots exceed its 720-dot head.
constexpr std::array<RollRow, 21> kRolls{{
    {12, 0, 106, 0, 29},        {29, 0, 306, 0, 6},     {38, 0, 413, 0, 12},      {50, 0, 554, 0, 12},
    {54, 0, 590, 0, 0},         {62, 0, 696, 0, 12},    {102, 0, 1164, 0, 12},    {17, 54, 165, 566, 0},
    {17, 87, 165, 956, 0},      {23, 23, 202, 202, 42}, {24, 24, 236, 236, 42},   {29, 42, 306, 425, 6},
    {29, 90, 306, 991, 6},      {38, 90, 413, 991, 12}, {39, 48, 425, 495, 6},    {52, 29, 578, 271, 0},
    {58, 58, 618, 618, 51},     {62, 29, 696, 271, 12}, {62, 100, 696, 1109, 12}, {102, 51, 1164, 526, 12},
    {102, 153, 1164, 1660, 12},
}};

// Exact match on both sizes; null when the table has no such row. The pointer refers to the static
// table, so it stays valid.
const RollRow* roll(uint8_t w, uint8_t l) {
  for (const auto& r : kRolls)
    if (r.width_mm == w && r.length_mm == l) return &r;
  return nullptr;
}

// Guards g_sleep, which set_retry_sleep may replace while another thread is between retries.
std::mutex g_sleep_mu;
std::function<void(std::chrono::milliseconds)> g_sleep;

void retry_sleep() {
  std::function<void(std::chrono::milliseconds)> s;
  {
    // The function is copied under the lock and called after it is released, so a slow wait does
    // not block set_retry_sleep, and a replacement may itself call set_retry_sleep without
    // deadlock.
    std::lock_guard lk(g_sleep_mu);
    s = g_sleep;
  }
  if (s) s(kRetryWait);
  else std::this_thread::sleep_for(kRetryWait);
}

// Leaves the optional fields unset, so they become null in the JSON.
LabelPrinterProbe failed_probe(std::string state, std::string message) {
  LabelPrinterProbe p;
  p.state = std::move(state);
  p.message = std::move(message);
  return p;
}

PrintOutcome failed_print(std::string message, uint32_t printed = 0) {
  PrintOutcome o;
  o.ok = false;
  o.message = std::move(message);
  o.printed = printed;
  return o;
}

}  // namespace

void to_json(json& j, const LabelPrinterProbe& p) {
  j = json::object();
  j["state"] = p.state;
  j["message"] = opt(p.message);
  j["model"] = opt(p.model);
  j["widthMm"] = opt(p.width_mm);
  j["lengthMm"] = opt(p.length_mm);
  j["mediaType"] = opt(p.media_type);
  j["noMedia"] = p.no_media;
  j["error1"] = opt(p.error1);
  j["error2"] = opt(p.error2);
  j["renderDots"] = opt(p.render_dots);
  j["renderFeedDots"] = opt(p.render_feed_dots);
}

void to_json(json& j, const PrintOutcome& o) {
  j = json::object();
  j["ok"] = o.ok;
  j["message"] = opt(o.message);
  j["printed"] = o.printed;
}

std::vector<uint8_t> status_request() {
  std::vector<uint8_t> r;
  r.reserve(105);
  r.resize(100, 0x00);
  for (uint8_t b : {0x1B, 0x40, 0x1B, 0x69, 0x53}) r.push_back(b);
  return r;
}

std::string model_name(uint16_t pid) {
  switch (pid) {
    case 0x2015: return "QL-500/550";
    case 0x2016: return "QL-560";
    case 0x2017: return "QL-570";
    case 0x2018: return "QL-580N";
    case 0x201B: return "QL-650TD";
    case 0x2020: return "QL-1050";
    case 0x202A: return "QL-1060N";
    case 0x2042: return "QL-700";
    case 0x2043: return "QL-710W";
    case 0x2044: return "QL-720NW";
    case 0x209B: return "QL-800";
    case 0x209C: return "QL-810W";
    case 0x209D: return "QL-820NWB";
    case 0x20A7: return "QL-1100";
    case 0x20A8: return "QL-1110NWB";
    default: return fmt::format("Brother 0x{:04x}", pid);
  }
}

std::string media_type_name(uint8_t t) {
  switch (t) {
    case 0x00: return "none";
    case 0x0A: return "continuous";
    case 0x0B: return "die-cut";
    case 0x4A: return "continuous-2colour";
    case 0x4B: return "die-cut-2colour";
    default: return "unknown";
  }
}

// Widths with both tape kinds pick the die-cut row for a listed length: 62 x 29 gives 696 dots
// across and 271 along, while 62 x 0 gives the continuous row with 696 and 0. Widths sold here as
// die-cut only need a non-zero length with a row of its own. The reported sizes, not the row's, go
// into the result, because encode sends them back to the printer.
std::optional<RollGeometry> media_for(uint8_t width_mm, uint8_t length_mm) {
  const RollRow* r = nullptr;
  switch (width_mm) {
    case 12:
    case 50:
    case 54: r = roll(width_mm, 0); break;
    case 29: r = (length_mm == 42 || length_mm == 90) ? roll(29, length_mm) : roll(29, 0); break;
    case 38: r = length_mm == 90 ? roll(38, 90) : roll(38, 0); break;
    case 62: r = (length_mm == 29 || length_mm == 100) ? roll(62, length_mm) : roll(62, 0); break;
    case 102: r = (length_mm == 51 || length_mm == 153) ? roll(102, length_mm) : roll(102, 0); break;
    case 17:
    case 23:
    case 24:
    case 39:
    case 52:
    case 58: r = length_mm == 0 ? nullptr : roll(width_mm, length_mm); break;
    default: break;
  }
  if (!r) return std::nullopt;
  RollGeometry g;
  g.dots = r->dots;
  g.offset = r->offset;
  g.width_mm = width_mm;
  g.length_mm = length_mm;
  g.die_cut = length_mm != 0;
  g.feed_dots = r->feed_dots;
  return g;
}

StatusRead read_media_once() {
  const std::vector<uint8_t> req = status_request();
  std::array<uint8_t, 32> reply{};
  size_t reply_len = 0;
  uint16_t pid = 0;
  // Zero-filled, so a call that writes no text leaves an empty string and the fallback sentence
  // below is used.
  char msg[kMessageCap] = {};
  int code = fc_ql_send(req.data(), req.size(), reply.data(), reply.size(), &reply_len, &pid, kStatusTimeoutMs, msg,
                        sizeof msg);
  StatusRead out;
  if (code == FC_QL_NO_PRINTER) {
    out.probe = failed_probe("notFound", "No Brother QL printer is connected.");
    return out;
  }
  if (code == FC_QL_IN_USE) {
    out.probe = failed_probe("busy", kInUse);
    // Only this case and the short reply ask read_media for another try; a missing printer,
    // another bridge error or a wrong header ends the probe at once.
    out.retry = true;
    return out;
  }
  if (code != FC_QL_OK) {
    std::string m = std::string(msg);
    out.probe = failed_probe("error", m.empty() ? "the printer could not be read" : m);
    return out;
  }
  // Must come before any byte is interpreted: the reply array starts as zeros, so a short reply
  // would otherwise look like a printer with no roll.
  if (reply_len < reply.size()) {
    out.probe = failed_probe("error", fmt::format("short status reply ({} bytes)", reply_len));
    out.retry = true;
    return out;
  }
  if (reply[0] != 0x80) {
    out.probe = failed_probe("error", fmt::format("unexpected status header 0x{:02x}", reply[0]));
    return out;
  }
  LabelPrinterProbe& p = out.probe;
  p.state = "ok";
  p.model = model_name(pid);
  p.width_mm = reply[10];
  p.length_mm = reply[17];
  p.media_type = media_type_name(reply[11]);
  // Width 0 or media type 0 counts as no roll. The state stays "ok" all the same, so callers have
  // to test no_media separately, as print_body does.
  p.no_media = reply[10] == 0 || reply[11] == 0;
  p.error1 = reply[8];
  p.error2 = reply[9];
  // For a roll outside the table the render sizes stay null while the state is still "ok";
  // print_body then fails on its own media_for call.
  if (auto g = media_for(reply[10], reply[17])) {
    p.render_dots = g->dots;
    p.render_feed_dots = g->feed_dots;
  }
  return out;
}

LabelPrinterProbe read_media() {
  StatusRead r = read_media_once();
  // The read above counts as the first, so at most 11 waits of 300 ms follow, 3.3 seconds in all
  // besides the exchanges themselves.
  for (int reads = 1; r.retry && reads < kMaxTries; ++reads) {
    retry_sleep();
    r = read_media_once();
  }
  return r.probe;
}

Status send_bytes(const std::vector<uint8_t>& job) {
  // Only a printer in use is tried again. The attempt limit is tested before the wait, so the
  // twelfth refusal returns immediately.
  for (int attempt = 1;; ++attempt) {
    char msg[kMessageCap] = {};
    // No reply buffer is passed, so success rests on the bridge's return code alone.
    int code = fc_ql_send(job.data(), job.size(), nullptr, 0, nullptr, nullptr, kJobTimeoutMs, msg, sizeof msg);
    if (code == FC_QL_OK) return Status::success();
    if (code == FC_QL_NO_PRINTER) return err("No label printer is connected.");
    if (code == FC_QL_IN_USE) {
      if (attempt >= kMaxTries) return err(kInUse);
      retry_sleep();
      continue;
    }
    std::string m = std::string(msg);
    return err(m.empty() ? "The printer did not accept the job." : m);
  }
}

LabelPrinterProbe probe_label_printer() {
  try {
    return read_media();
  } catch (const std::exception& e) {
    return failed_probe("error", fmt::format("probe did not run: {}", e.what()));
  } catch (...) {
    return failed_probe("error", "probe did not run: unknown failure");
  }
}

namespace {

// The checks that need no image come first, and nothing is sent until the job is fully encoded.
// One status read and one encoded job serve all the copies.
PrintOutcome print_body(const std::vector<uint8_t>& png, uint8_t copies) {
  LabelPrinterProbe probe = read_media();
  if (probe.state != "ok") return failed_print(probe.message.value_or("The printer is not ready."));
  if (probe.no_media) return failed_print("There is no roll loaded in the printer.");
  // An "ok" probe has both sizes set; the fallback 0 would find no geometry and end in the next
  // failure.
  const uint8_t w = probe.width_mm.value_or(0), l = probe.length_mm.value_or(0);
  auto geometry = media_for(w, l);
  if (!geometry) return failed_print(fmt::format("This build has no raster geometry for a {} x {} mm roll.", w, l));

  auto image = decode_grey(png);
  if (!image) return failed_print(fmt::format("could not read the label image: {}", image.error()));
  // encode wants rows of exactly this many dots and would refuse others too, but here the message
  // can tell the caller how to render. For a 62 mm roll the image has to be 696 pixels wide.
  if (image->width != geometry->dots)
    return failed_print(fmt::format(
        "The label was rendered {} dots wide but a {} mm roll prints {} dots. Render to the PRINTABLE area, not the "
        "label's nominal size.",
        image->width, w, geometry->dots));

  std::vector<raster::Row> rows(image->height, raster::Row(image->width, false));
  for (uint32_t y = 0; y < image->height; ++y) {
    const uint8_t* px = image->luma.data() + static_cast<size_t>(y) * image->width;
    // With the threshold at 70, luma 69 becomes a dot and luma 70 stays blank.
    for (uint32_t x = 0; x < image->width; ++x) rows[y][x] = px[x] < kDotThreshold;
  }
  image->luma = {};

  raster::RasterOptions opts;
  opts.auto_cut = true;
  opts.cut_at_end = true;
  opts.high_quality = true;
  opts.cut_every = 1;
  auto job = raster::encode(rows, *geometry, opts);
  if (!job) return failed_print(job.error());

  // A request for 0 copies prints one.
  const uint32_t n = copies == 0 ? 1 : copies;
  for (uint32_t k = 0; k < n; ++k) {
    Status s = send_bytes(*job);
    // k is the number of copies already sent whole. If the third of five fails, k is 2, the
    // message ends in "(2 of 5 printed)" and printed is 2; a failure on the first copy keeps the
    // plain sentence.
    if (!s) return failed_print(k == 0 ? s.error() : fmt::format("{} ({} of {} printed)", s.error(), k, n), k);
  }
  PrintOutcome o;
  o.ok = true;
  o.printed = n;
  return o;
}

}  // namespace

PrintOutcome print_label(const std::vector<uint8_t>& png, uint8_t copies) {
  try {
    return print_body(png, copies);
  } catch (const std::exception& e) {
    return failed_print(fmt::format("printing did not run: {}", e.what()));
  } catch (...) {
    return failed_print("printing did not run: unknown failure");
  }
}

// An empty function makes retry_sleep fall back to the real sleep.
void set_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lk(g_sleep_mu);
  g_sleep = std::move(sleep);
}

}  // namespace fc::labelprinter
