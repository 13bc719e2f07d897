/*
 * Exercises the roll tables, the printer probe and label printing without a printer or real
 * waiting. A FakeQl plays a list of QlSteps and records the calls made to it, while Waits collects
 * the retry pauses; read_media and print_label take neither as an argument, so both objects have
 * to exist before the call. print_with runs one print and returns its outcome with the jobs sent,
 * which are compared with encoder output, a hex fixture or bytes at fixed offsets. The commands
 * probe_label_printer and print_label are also invoked by name to check their JSON arguments and
 * answers.
 */
#include "labels/labelprinter.hpp"

#include <gtest/gtest.h>

#include "thumbstore/thumbstore.hpp"

#include <mutex>

#include "fakes/labels/fake_ql.hpp"
#include "labels/label_support.hpp"
#include "labels/raster.hpp"
#include "support/invoke.hpp"

namespace {

using namespace fc::labelprinter;
using fc::json;
using fc::ojson;
using fc::test::FakeQl;
using fc::test::first_difference;
using fc::test::grey_png;
using fc::test::hex_fixture;
using fc::test::make_png;
using fc::test::ql_status;
using fc::test::QlStep;
using K = QlStep::Kind;

constexpr uint8_t kContinuous = 0x0A, kDieCut = 0x0B;

// Records the retry waits instead of sleeping through them.
class Waits {
 public:
  Waits() {
    // The hook keeps this object's address, so a Waits must stay alive and in place for as long as
    // the hook is set.
    set_retry_sleep([this](std::chrono::milliseconds ms) {
      std::lock_guard lk(mu_);
      waits_.push_back(ms);
    });
  }
  // Clears the hook, since a later retry would otherwise call into a destroyed object.
  ~Waits() { set_retry_sleep(nullptr); }
  std::vector<std::chrono::milliseconds> list() {
    // Takes the same lock as the hook and returns a copy, so the caller can read the list while
    // more waits are recorded.
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A value of 255 prints no dot, so this is an empty label. The width has to equal the dots of the
// loaded roll, or print_label refuses the image before sending.
std::vector<uint8_t> blank_png(uint32_t width, uint32_t rows = 1) {
  return grey_png(width, std::vector<std::vector<uint8_t>>(rows, std::vector<uint8_t>(width, 255)));
}

TEST(RollTable, MediaFor) {
  struct Case {
    uint8_t w, l;
    std::optional<RollGeometry> want;  // dots, offset, width, length, die_cut, feed_dots
  } cases[] = {
      {12, 0, RollGeometry{106, 29, 12, 0, false, 0}},
      {29, 0, RollGeometry{306, 6, 29, 0, false, 0}},
      {38, 0, RollGeometry{413, 12, 38, 0, false, 0}},
      {50, 0, RollGeometry{554, 12, 50, 0, false, 0}},
      {54, 0, RollGeometry{590, 0, 54, 0, false, 0}},
      {62, 0, RollGeometry{696, 12, 62, 0, false, 0}},
      {102, 0, RollGeometry{1164, 12, 102, 0, false, 0}},
      {17, 54, RollGeometry{165, 0, 17, 54, true, 566}},
      {17, 87, RollGeometry{165, 0, 17, 87, true, 956}},
      {23, 23, RollGeometry{202, 42, 23, 23, true, 202}},
      {24, 24, RollGeometry{236, 42, 24, 24, true, 236}},
      {29, 42, RollGeometry{306, 6, 29, 42, true, 425}},
      {29, 90, RollGeometry{306, 6, 29, 90, true, 991}},
      {38, 90, RollGeometry{413, 12, 38, 90, true, 991}},
      {39, 48, RollGeometry{425, 6, 39, 48, true, 495}},
      {52, 29, RollGeometry{578, 0, 52, 29, true, 271}},
      {58, 58, RollGeometry{618, 51, 58, 58, true, 618}},
      {62, 29, RollGeometry{696, 12, 62, 29, true, 271}},
      {62, 100, RollGeometry{696, 12, 62, 100, true, 1109}},
      {102, 51, RollGeometry{1164, 12, 102, 51, true, 526}},
      {102, 153, RollGeometry{1164, 12, 102, 153, true, 1660}},
      // A die-cut roll of an unlisted length on a width with a continuous row prints with the
      // continuous geometry, die-cut set and no feed.
      {29, 62, RollGeometry{306, 6, 29, 62, true, 0}},
      {62, 50, RollGeometry{696, 12, 62, 50, true, 0}},
      {12, 30, RollGeometry{106, 29, 12, 30, true, 0}},
      {38, 42, RollGeometry{413, 12, 38, 42, true, 0}},
      {102, 100, RollGeometry{1164, 12, 102, 100, true, 0}},
      // Widths without a continuous row take only their exact lengths.
      {17, 30, std::nullopt},
      {17, 0, std::nullopt},
      {23, 24, std::nullopt},
      {58, 0, std::nullopt},
      {39, 0, std::nullopt},
      {52, 30, std::nullopt},
      {24, 23, std::nullopt},
      {0, 0, std::nullopt},
      {60, 0, std::nullopt},
      {255, 255, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.l));
    auto g = media_for(c.w, c.l);
    // Both sides must agree on whether there is a geometry before either is dereferenced; a roll
    // that rightly has none is done at this point.
    ASSERT_EQ(g.has_value(), c.want.has_value());
    if (!g) continue;
    EXPECT_EQ(g->dots, c.want->dots);
    EXPECT_EQ(g->offset, c.want->offset);
    EXPECT_EQ(g->width_mm, c.want->width_mm);
    EXPECT_EQ(g->length_mm, c.want->length_mm);
    EXPECT_EQ(g->die_cut, c.want->die_cut);
    EXPECT_EQ(g->feed_dots, c.want->feed_dots);
  }
}

TEST(RollTable, ModelAndMediaNames) {
  // The last three ids have no name and fall back to four lowercase hex digits with leading zeros
  // kept: 0xABCD gives "Brother 0xabcd" and 0 gives "Brother 0x0000".
  const std::pair<uint16_t, const char*> models[] = {
      {0x2015, "QL-500/550"},     {0x2016, "QL-560"},        {0x2017, "QL-570"},     {0x2018, "QL-580N"},
      {0x201B, "QL-650TD"},       {0x2020, "QL-1050"},       {0x202A, "QL-1060N"},   {0x2042, "QL-700"},
      {0x2043, "QL-710W"},        {0x2044, "QL-720NW"},      {0x209B, "QL-800"},     {0x209C, "QL-810W"},
      {0x209D, "QL-820NWB"},      {0x20A7, "QL-1100"},       {0x20A8, "QL-1110NWB"}, {0x2049, "Brother 0x2049"},
      {0x0000, "Brother 0x0000"}, {0xABCD, "Brother 0xabcd"}};
  for (auto [pid, name] : models) EXPECT_EQ(model_name(pid), name);
  const std::pair<uint8_t, const char*> media[] = {{0x00, "none"},
                                                   {0x0A, "continuous"},
                                                   {0x0B, "die-cut"},
                                                   {0x4A, "continuous-2colour"},
                                                   {0x4B, "die-cut-2colour"},
                                                   {0x01, "unknown"},
                                                   {0xFF, "unknown"}};
  for (auto [b, name] : media) EXPECT_EQ(media_type_name(b), name);
}

TEST(Probe, StatusRequestIs105Bytes) {
  auto r = status_request();
  ASSERT_EQ(r.size(), 105u);
  // A run of 100 zero bytes comes first, then five command bytes, which makes the 105.
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 100), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 100, r.end()), (std::vector<uint8_t>{0x1B, 0x40, 0x1B, 0x69, 0x53}));
}

TEST(Probe, StateTable) {
  const auto ok62 = ql_status(62, kContinuous, 0);
  auto header81 = ok62;
  // The rest of the reply stays a good 62 mm status, so the first byte alone has to cause the
  // error.
  header81[0] = 0x81;
  QlStep write_fails = QlStep::ready(ok62);
  // With write_fails set, the probe must pass write_error on as its message word for word and must
  // not try again.
  write_fails.write_fails = true;
  write_fails.write_error = "USB write failed: Pipe error";
  QlStep read_fails = QlStep::ready(ok62);
  read_fails.read_fails = true;
  const std::string in_use = "The printer is in use by another app or a print queue.";
  struct Case {
    const char* name;
    std::vector<QlStep> steps;
    std::string state;
    std::optional<std::string> message;
    // Attempts expected. An in-use printer and a short reply are tried again, up to 12 times; the
    // other failures end the probe at the first attempt. One InUse step gives 12 reads because the
    // last step of a script goes on answering when the list runs out.
    size_t reads;
  } cases[] = {
      {"no printer", {QlStep::of(K::NoPrinter)}, "notFound", "No Brother QL printer is connected.", 1},
      {"in use throughout", {QlStep::of(K::InUse)}, "busy", in_use, 12},
      {"busy then ready", {QlStep::of(K::InUse), QlStep::of(K::InUse), QlStep::ready(ok62)}, "ok", std::nullopt, 3},
      {"short reply throughout",
       {QlStep::ready(std::vector<uint8_t>(20, 0x80))},
       "error",
       "short status reply (20 bytes)",
       12},
      {"empty reply throughout", {QlStep::ready({})}, "error", "short status reply (0 bytes)", 12},
      {"short then whole", {QlStep::ready(std::vector<uint8_t>(20, 0x80)), QlStep::ready(ok62)}, "ok", std::nullopt, 2},
      {"busy, short, busy, ready",
       {QlStep::of(K::InUse), QlStep::ready(std::vector<uint8_t>(5, 0x80)), QlStep::of(K::InUse), QlStep::ready(ok62)},
       "ok",
       std::nullopt,
       4},
      {"bad header", {QlStep::ready(header81)}, "error", "unexpected status header 0x81", 1},
      {"write fails", {write_fails}, "error", "USB write failed: Pipe error", 1},
      {"read fails", {read_fails}, "error", "the printer did not answer", 1},
      {"no permission",
       {QlStep::of(K::NoPermission, "No permission to use the Brother QL printer.")},
       "error",
       "No permission to use the Brother QL printer.",
       1},
      {"lookup fails",
       {QlStep::of(K::LookupFails, "USB lookup failed (LIBUSB_ERROR_IO)")},
       "error",
       "USB lookup failed (LIBUSB_ERROR_IO)",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, so the waits of one case do not count in the next.
    Waits waits;
    FakeQl fake(c.steps);
    LabelPrinterProbe p = read_media();
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.message, c.message);
    auto calls = fake.calls();
    EXPECT_EQ(calls.size(), c.reads);
    // There is a pause between attempts but none after the last, so 12 reads give 11 waits of 300
    // ms. Every case needs at least one read, since reads - 1 is unsigned and would wrap at zero.
    EXPECT_EQ(waits.list(), std::vector<std::chrono::milliseconds>(c.reads - 1, std::chrono::milliseconds(300)));
    for (const auto& call : calls) {
      // An attempt that finds no printer, or one in use, ends before the request goes out and has
      // no bytes to compare.
      if (!call.wrote) continue;
      EXPECT_EQ(call.written, status_request());
      EXPECT_EQ(call.write_timeout_ms, 5000u);
      // A failed write leaves no read to check. The 32 is the size asked for; the 20-byte and
      // 5-byte replies in the table fall below it and count as short.
      if (call.read) {
        EXPECT_EQ(call.read_cap, 32u);
        EXPECT_EQ(call.read_timeout_ms, 5000u);
      }
    }
    if (p.state != "ok") {
      // An optional tests true when it holds a value, even zero, so this also catches an error1 of
      // 0 filled in by mistake. A probe that failed must report nothing about the roll.
      EXPECT_FALSE(p.model || p.width_mm || p.length_mm || p.media_type || p.error1 || p.error2 || p.render_dots ||
                   p.render_feed_dots || p.no_media);
    }
  }
}

// Probes once against a printer that answers at the first attempt, so no retry wait arises and no
// Waits is needed. The default id 0x2042 is the QL-700.
ojson probe_json(std::vector<uint8_t> reply, uint16_t pid = 0x2042) {
  FakeQl fake({QlStep::ready(std::move(reply), pid)});
  return json(read_media());
}

TEST(Probe, RecordsOfLoadedRolls) {
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(probe_json(ql_status(62, kContinuous, 0)).dump(),
            R"({"state":"ok","message":null,"model":"QL-700","widthMm":62,"lengthMm":0,"mediaType":"continuous",)"
            R"("noMedia":false,"error1":0,"error2":0,"renderDots":696,"renderFeedDots":0})");
  // Not in the table as die-cut: the continuous 29 mm geometry, no feed.
  EXPECT_EQ(probe_json(ql_status(29, kDieCut, 62), 0x209D).dump(),
            R"({"state":"ok","message":null,"model":"QL-820NWB","widthMm":29,"lengthMm":62,"mediaType":"die-cut",)"
            R"("noMedia":false,"error1":0,"error2":0,"renderDots":306,"renderFeedDots":0})");
  // Not in the table at all; error bytes pass through unread.
  EXPECT_EQ(probe_json(ql_status(17, kDieCut, 30, 0x01, 0x10), 0x2049).dump(),
            R"({"state":"ok","message":null,"model":"Brother 0x2049","widthMm":17,"lengthMm":30,"mediaType":"die-cut",)"
            R"("noMedia":false,"error1":1,"error2":16,"renderDots":null,"renderFeedDots":null})");
  EXPECT_EQ(probe_json(ql_status(62, 0x4A, 0))["mediaType"], "continuous-2colour");
  // Type 0x4B uses the die-cut rows of the roll table: 62 x 100 mm feeds 1109 dots.
  EXPECT_EQ(probe_json(ql_status(62, 0x4B, 100))["renderFeedDots"], 1109);
  EXPECT_EQ(probe_json(ql_status(102, kContinuous, 0))["renderDots"], 1164);
  // Either sign is enough for noMedia: a width of 0 with a valid media type, or media type 0x00
  // with a valid width.
  EXPECT_EQ(probe_json(ql_status(0, kContinuous, 0))["noMedia"], true);
  EXPECT_EQ(probe_json(ql_status(62, 0x00, 0))["noMedia"], true);
}

TEST(Probe, CommandAnswersTheRecord) {
  {
    // The inner scope ends this fake before the next one is made, so the two scripts do not
    // overlap.
    FakeQl fake({QlStep::of(K::NoPrinter)});
    auto r = fc::test::invoke("probe_label_printer");
    ASSERT_TRUE(r.found);
    // A missing printer is a normal answer of the command, told through state and message, and not
    // a command error.
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.result.value(),
              json::parse(R"({"state":"notFound","message":"No Brother QL printer is connected.","model":null,)"
                          R"("widthMm":null,"lengthMm":null,"mediaType":null,"noMedia":false,"error1":null,)"
                          R"("error2":null,"renderDots":null,"renderFeedDots":null})"));
  }
  FakeQl fake({QlStep::ready(ql_status(62, kDieCut, 29))});
  auto r = fc::test::invoke("probe_label_printer");
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result.value()["state"], "ok");
  EXPECT_EQ(r.result.value()["renderFeedDots"], 271);
}

// ---- printing ----

struct PrintRun {
  PrintOutcome outcome;
  // Jobs are told apart from the status request by content, not by position.
  std::vector<std::vector<uint8_t>> jobs;  // every write after the status request
};

// Runs one print against a script. print_label reads the status first, so the first step has to
// describe the roll and the following steps answer the sends; a lone status step serves for both.
// The pauses are recorded but not returned.
PrintRun print_with(std::vector<QlStep> steps, const std::vector<uint8_t>& png, uint8_t copies) {
  Waits waits;
  FakeQl fake(std::move(steps));
  PrintRun r;
  r.outcome = print_label(png, copies);
  for (auto& w : fake.writes())
    if (w != status_request()) r.jobs.push_back(w);
  return r;
}

TEST(Print, CopiesAreWholeJobs) {
  const auto status = QlStep::ready(ql_status(62, kContinuous, 0));
  const auto png = blank_png(696, 3);
  // Encodes the same three white rows directly, with the geometry of the 62 mm roll. The jobs must
  // equal this byte for byte, so any change print_label makes to options or geometry shows up
  // here.
  auto want = *fc::raster::encode(std::vector<fc::raster::Row>(3, fc::raster::Row(696, false)), *media_for(62, 0),
                                  fc::raster::RasterOptions{true, true, true, 1});
  // Pairs of copies asked for and jobs expected. Zero copies still prints one label, and three
  // copies go out as three complete, identical jobs rather than one job with a count.
  for (auto [copies, sent] : {std::pair<uint8_t, uint32_t>{0, 1}, {1, 1}, {3, 3}}) {
    SCOPED_TRACE(int(copies));
    auto r = print_with({status}, png, copies);
    EXPECT_TRUE(r.outcome.ok);
    EXPECT_EQ(r.outcome.message, std::nullopt);
    EXPECT_EQ(r.outcome.printed, sent);
    ASSERT_EQ(r.jobs.size(), sent);
    for (const auto& j : r.jobs) EXPECT_EQ(j, want);
  }
}

TEST(Print, ErrorBytesOfTheStatusDoNotStopAPrint) {
  // The status carries error bytes 0x01 and 0x20 next to a valid roll; only the roll decides
  // whether the job is sent.
  auto r = print_with({QlStep::ready(ql_status(62, kContinuous, 0, 0x01, 0x20))}, blank_png(696), 1);
  EXPECT_TRUE(r.outcome.ok);
  EXPECT_EQ(r.jobs.size(), 1u);
}

TEST(Print, JobOnTheWireMatchesTheGoldenBytes) {
  // Row 1: only the first pixel black; row 2: only the last one.
  std::vector<std::vector<uint8_t>> rows(2, std::vector<uint8_t>(696, 255));
  // Marking the two edge pixels reveals a shifted row or a swapped left and right, which a blank
  // label would hide.
  rows[0][0] = 0;
  rows[1][695] = 0;
  auto r = print_with({QlStep::ready(ql_status(62, kContinuous, 0))}, grey_png(696, rows), 1);
  ASSERT_TRUE(r.outcome.ok) << r.outcome.message.value_or("");
  ASSERT_EQ(r.jobs.size(), 1u);
  auto want = hex_fixture("continuous-62-first-and-last-dot.hex");
  // The difference is worked out only when the comparison fails, and names the first byte that
  // differs instead of leaving two long dumps to read.
  EXPECT_EQ(r.jobs[0], want) << first_difference(r.jobs[0], want);
}

TEST(Print, FailuresBeforeSending) {
  const std::string width_sentence =
      "The label was rendered 695 dots wide but a 62 mm roll prints 696 dots. Render to the PRINTABLE area, not "
      "the label's nominal size.";
  struct Case {
    const char* name;
    QlStep status;
    std::vector<uint8_t> png;
    // Matched in full, runs of spaces included. The 165 and 1164 dot images have the width their
    // rolls call for, so those two cases fail for the roll and not for the image.
    std::string message;
  } cases[] = {
      {"no printer", QlStep::of(K::NoPrinter), blank_png(696), "No Brother QL printer is connected."},
      {"in use", QlStep::of(K::InUse), blank_png(696), "The printer is in use by another app or a print queue."},
      {"no roll", QlStep::ready(ql_status(0, kContinuous, 0)), blank_png(696),
       "There is no roll loaded in the printer."},
      {"no media type", QlStep::ready(ql_status(62, 0x00, 0)), blank_png(696),
       "There is no roll loaded in the printer."},
      {"roll without geometry", QlStep::ready(ql_status(17, kDieCut, 30)), blank_png(165),
       "This build has no raster geometry for a 17 x 30 mm roll."},
      {"not an image",
       QlStep::ready(ql_status(62, kContinuous, 0)),
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       "could not read the label image: the data is not a PNG image"},
      {"empty image",
       QlStep::ready(ql_status(62, kContinuous, 0)),
       {},
       "could not read the label image: the data is not a PNG image"},
      {"wrong width", QlStep::ready(ql_status(62, kContinuous, 0)), blank_png(695), width_sentence},
      {"wide-format roll", QlStep::ready(ql_status(102, kContinuous, 0)), blank_png(1164),
       "a 102 mm roll needs a wide-format QL (1296-dot head); this build encodes for the              720-dot "
       "QL-500..QL-820 class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two copies are asked for so that a stray "(0 of 2 printed)" would show: a failure before
    // sending carries no count.
    auto r = print_with({c.status}, c.png, 2);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.outcome.printed, 0u);
    EXPECT_EQ(r.outcome.message, c.message);
    // The roll, the image and its width are all checked before the first job byte goes out, so no
    // label is left half printed.
    EXPECT_TRUE(r.jobs.empty());
  }
}

TEST(Print, FailuresWhileSending) {
  const auto status = QlStep::ready(ql_status(62, kContinuous, 0));
  // An empty reply would be an error for a status read, but a send succeeds with it, so printing
  // does not depend on an answer to the job.
  QlStep job_ok = QlStep::ready({});
  QlStep job_fails = QlStep::ready({});
  job_fails.write_fails = true;
  job_fails.write_error = "USB write failed: Pipe error";
  const std::string in_use = "The printer is in use by another app or a print queue.";
  struct Case {
    const char* name;
    std::vector<QlStep> steps;  // the status read first, then one step per send attempt
    uint8_t copies;
    bool ok;
    uint32_t printed;
    // The count is added once at least one label is out: failing on the third of five gives "(2 of
    // 5 printed)", failing on the first gives the bare error. A printer that vanishes after the
    // probe has its own sentence, different from the one the probe uses.
    std::optional<std::string> message;
  } cases[] = {
      {"third of five fails",
       {status, job_ok, job_ok, job_fails},
       5,
       false,
       2,
       "USB write failed: Pipe error (2 of 5 printed)"},
      {"first fails", {status, job_fails}, 5, false, 0, "USB write failed: Pipe error"},
      {"unplugged after the probe",
       {status, job_ok, QlStep::of(K::NoPrinter)},
       3,
       false,
       1,
       "No label printer is connected. (1 of 3 printed)"},
      {"in use for every attempt", {status, QlStep::of(K::InUse)}, 1, false, 0, in_use},
      {"in use for a while", {status, QlStep::of(K::InUse), QlStep::of(K::InUse), job_ok}, 1, true, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed write ends the run without another try, while an in-use printer is tried again: two
    // InUse steps before job_ok still end in one printed label.
    auto r = print_with(c.steps, blank_png(696), c.copies);
    EXPECT_EQ(r.outcome.ok, c.ok);
    EXPECT_EQ(r.outcome.printed, c.printed);
    EXPECT_EQ(r.outcome.message, c.message);
  }
  // In use throughout: 12 attempts 300 ms apart, then the in-use sentence.
  Waits waits;
  FakeQl fake({status, QlStep::of(K::InUse)});
  // Called directly and not through print_with, because the number of calls and waits is checked
  // here.
  auto o = print_label(blank_png(696), 1);
  EXPECT_EQ(o.message, in_use);
  // One call is the status read, which succeeds at once; the other 12 are attempts to send the
  // job.
  EXPECT_EQ(fake.calls().size(), 1u + 12u);
  // Twelve attempts have eleven gaps, and the status read adds no wait.
  EXPECT_EQ(waits.list().size(), 11u);
}

TEST(Print, RollKindsOnTheWire) {
  struct Case {
    const char* name;
    std::vector<uint8_t> status;
    // Must be the printable dots of the roll in the same case, 306 for 29 mm and 696 for 62 mm, or
    // the print stops at the width check.
    uint32_t width;
    // Bytes two to four are media type, width and length. The two-colour types go out as their
    // plain counterparts, 0x4A as 0x0A and 0x4B as 0x0B.
    std::vector<uint8_t> info;  // the ten print-information bytes of a one-row job
    // Continuous rolls get 35 in the first byte, die-cut rolls get zero, whether or not the table
    // lists their length.
    std::vector<uint8_t> margin;
  } cases[] = {
      {"29 x 62 die-cut, not in the table",
       ql_status(29, kDieCut, 62),
       306,
       {0xCE, 0x0B, 29, 62, 1, 0, 0, 0, 0, 0},
       {0, 0}},
      {"two-colour continuous", ql_status(62, 0x4A, 0), 696, {0xCE, 0x0A, 62, 0, 1, 0, 0, 0, 0, 0}, {35, 0}},
      {"two-colour die-cut", ql_status(62, 0x4B, 29), 696, {0xCE, 0x0B, 62, 29, 1, 0, 0, 0, 0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = print_with({QlStep::ready(c.status)}, blank_png(c.width), 1);
    // Both assertions have to hold before the job is indexed at fixed offsets.
    ASSERT_TRUE(r.outcome.ok) << r.outcome.message.value_or("");
    ASSERT_EQ(r.jobs.size(), 1u);
    const auto& j = r.jobs[0];
    // Offsets count from the start of the job. If an earlier command grows or shrinks, these, the
    // margin at 238 and the row start at 243 in prints_dot all move together.
    EXPECT_EQ(std::vector<uint8_t>(j.begin() + 213, j.begin() + 223), c.info);
    EXPECT_EQ(std::vector<uint8_t>(j.begin() + 238, j.begin() + 240), c.margin);
  }
}

// The dots one PNG pixel becomes, printed on a 12 mm roll (106 dots) with that pixel first.
bool prints_dot(uint32_t format, std::vector<uint8_t> pixel) {
  // The pixel must have as many bytes as the format has channels: 1 for grey, 2 with alpha, 3 for
  // RGB, 4 for RGBA.
  const size_t channels = pixel.size();
  std::vector<uint8_t> px;
  for (int i = 0; i < 106; ++i) {
    // The other 105 pixels have 255 in every channel, alpha included, so they are opaque white and
    // leave the tested dot as the only possible one.
    if (i == 0) px.insert(px.end(), pixel.begin(), pixel.end());
    else px.insert(px.end(), channels, 255);
  }
  auto png = make_png(106, 1, format, px);
  auto r = print_with({QlStep::ready(ql_status(12, kContinuous, 0))}, png, 1);
  EXPECT_TRUE(r.outcome.ok) << r.outcome.message.value_or("");
  // Without a single job there is nothing to index; the helper returns a value, so it cannot use
  // an ASSERT here.
  if (r.jobs.size() != 1) return false;
  // Dot 0 of a 12 mm roll lands at head position 29 + 106 - 1 = 134: byte 16, bit value 0x02.
  return (r.jobs[0][243 + 16] & 0x02) != 0;
}

// A pixel prints when its luma is below 70, so the pairs at 69 and 70 pin the limit for grey and
// RGB. Alpha is blended over white first: black at alpha 128 comes to about 127 and stays blank,
// while at alpha 230 it comes to about 25 and prints.
TEST(Print, PixelsToDots) {
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<uint8_t> pixel;
    bool dot;
  } cases[] = {
      {"grey 69", PNG_FORMAT_GRAY, {69}, true},
      {"grey 70", PNG_FORMAT_GRAY, {70}, false},
      {"black", PNG_FORMAT_RGB, {0, 0, 0}, true},
      {"white", PNG_FORMAT_RGB, {255, 255, 255}, false},
      {"red, luma 54", PNG_FORMAT_RGB, {255, 0, 0}, true},
      {"green, luma 182", PNG_FORMAT_RGB, {0, 255, 0}, false},
      {"blue, luma 18", PNG_FORMAT_RGB, {0, 0, 255}, true},
      {"rgb 69 69 69", PNG_FORMAT_RGB, {69, 69, 69}, true},
      {"rgb 70 70 70", PNG_FORMAT_RGB, {70, 70, 70}, false},
      {"opaque black", PNG_FORMAT_RGBA, {0, 0, 0, 255}, true},
      {"transparent black", PNG_FORMAT_RGBA, {0, 0, 0, 0}, false},
      {"half-transparent black", PNG_FORMAT_RGBA, {0, 0, 0, 128}, false},
      {"mostly opaque black", PNG_FORMAT_RGBA, {0, 0, 0, 230}, true},
      {"transparent grey with alpha", PNG_FORMAT_GA, {0, 0}, false},
      {"opaque grey with alpha", PNG_FORMAT_GA, {10, 255}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prints_dot(c.format, c.pixel), c.dot);
  }
}

TEST(Print, CommandTakesBytesAndCopies) {
  FakeQl fake({QlStep::ready(ql_status(62, kContinuous, 0))});
  Waits waits;
  auto png = blank_png(696);
  auto r = fc::test::invoke("print_label", {{"png", json(png)}, {"copies", 2}});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.value(), json::parse(R"({"ok":true,"message":null,"printed":2})"));

  // The value 256 does not fit a byte. The whole sentence is compared, so it must name the
  // argument, the command and the offending number.
  auto bad = fc::test::invoke("print_label", {{"png", json::array({1, 256})}, {"copies", 1}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(),
            "invalid args `png` for command `print_label`: invalid value: integer `256`, expected u8");
  // The png is valid here, so the 300 must cause the refusal; cut down to eight bits it would have
  // become 44 copies.
  auto no_copies = fc::test::invoke("print_label", {{"png", json(png)}, {"copies", 300}});
  EXPECT_FALSE(no_copies.result.ok());
}

// The pages send the image as one base64 text: it prints as the list of numbers does.
TEST(Print, CommandTakesTheImageAsBase64Text) {
  FakeQl fake({QlStep::ready(ql_status(62, kContinuous, 0))});
  Waits waits;
  auto png = blank_png(696);
  // The encoder takes text, so the PNG bytes are viewed as characters with an explicit length,
  // which keeps zero bytes from ending them early.
  auto b64 =
      fc::thumbstore::detail::b64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  auto r = fc::test::invoke("print_label", {{"png", b64}, {"copies", 2}});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.value(), json::parse(R"({"ok":true,"message":null,"printed":2})"));
  // The space and the exclamation mark are outside the base64 alphabet. The error keeps the prefix
  // used for a bad number list and changes only the reason.
  auto bad = fc::test::invoke("print_label", {{"png", "not base64!"}, {"copies", 1}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(), "invalid args `png` for command `print_label`: not base64");
}

}  // namespace
