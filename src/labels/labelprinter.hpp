#pragma once
// Brother QL label printers on USB: the status probe (is a printer there, which roll is
// loaded, at what width a label must be rendered) and printing a rendered label image as one
// whole raster job per copy. No state is kept between calls: every status read and every copy
// opens the printer's interface, transfers and closes it again, so the interface itself is the
// only arbiter between callers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::labelprinter {

// The geometry of one roll: a row of the roll table with the size the printer reported.
struct RollGeometry {
  uint32_t dots = 0;       // printable dots across the tape
  uint32_t offset = 0;     // dots left blank on the head before the printable area
  uint8_t width_mm = 0;    // as the printer reported it
  uint8_t length_mm = 0;   // as the printer reported it; 0 on continuous tape
  bool die_cut = false;    // length_mm is not 0
  uint32_t feed_dots = 0;  // label length in dots; 0 for continuous rows
};

// The answer of probe_label_printer. Every key is always written; absent values are null.
struct LabelPrinterProbe {
  std::string state = "error";  // "ok", "notFound", "busy" or "error"
  std::optional<std::string> message;
  std::optional<std::string> model;
  std::optional<uint8_t> width_mm;
  std::optional<uint8_t> length_mm;
  std::optional<std::string> media_type;
  bool no_media = false;
  std::optional<uint8_t> error1;
  std::optional<uint8_t> error2;
  std::optional<uint32_t> render_dots;
  std::optional<uint32_t> render_feed_dots;
};
// {"state","message","model","widthMm","lengthMm","mediaType","noMedia","error1","error2",
//  "renderDots","renderFeedDots"}
void to_json(json& j, const LabelPrinterProbe& p);

// The answer of print_label.
struct PrintOutcome {
  bool ok = false;
  std::optional<std::string> message;  // null on success
  uint32_t printed = 0;                // copies that went out whole
};
void to_json(json& j, const PrintOutcome& o);  // {"ok","message","printed"}

// One status exchange, and whether the caller should read again (printer in use, short reply).
struct StatusRead {
  LabelPrinterProbe probe;
  bool retry = false;
};

// The 105-byte status request: 100 zero bytes, ESC @, ESC i S.
std::vector<uint8_t> status_request();
// Model name of a USB product id ("QL-700"), or "Brother 0x" and four lower-case hex digits.
std::string model_name(uint16_t product_id);
// Name of status reply byte 11 ("continuous", "die-cut", ... "unknown").
std::string media_type_name(uint8_t media_type);
// The raster geometry of a roll of this size, or nothing when no roll of the table matches.
std::optional<RollGeometry> media_for(uint8_t width_mm, uint8_t length_mm);

// One status exchange over USB (5000 ms per transfer).
StatusRead read_media_once();
// The probe with its retries: while a read asks for it, up to 12 reads 300 ms apart; the last
// record read is the answer.
LabelPrinterProbe read_media();
// Sends one finished job, retrying every 300 ms (up to 12 attempts) while the printer is in
// use; the error is the sentence for the user.
Status send_bytes(const std::vector<uint8_t>& job);

// A label image in 8-bit grey (transparent pixels already composited over white).
struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> luma;  // width x height, row by row, top row first
};
// Largest label image file accepted, and the decoder's limits.
inline constexpr size_t kMaxImageBytes = 16u << 20;
inline constexpr uint32_t kMaxImageWidth = 2048;
inline constexpr uint32_t kMaxImageHeight = 16384;
// Decodes a PNG file's bytes to grey, luma = 0.2126 R + 0.7152 G + 0.0722 B; the error is
// the decoder's text.
Result<GreyImage> decode_grey(const std::vector<uint8_t>& file);
// A pixel prints as a dot when its luma is below this value.
inline constexpr uint8_t kDotThreshold = 70;

// The bodies of the two commands; they never fail, every failure is a record with a message.
LabelPrinterProbe probe_label_printer();
PrintOutcome print_label(const std::vector<uint8_t>& png, uint8_t copies);

// The wait between retries of a printer that is in use; tests replace it (nullptr restores
// the real sleep).
void set_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace fc::labelprinter
