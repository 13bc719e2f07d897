// The libusb backend of the USB bridge, end to end through libusb, against USB devices
// emulated by umockdev: a device description builds the sysfs and /dev testbed, and a usbfs
// replay answers the printer's transfers. The replay accepts a bulk OUT transfer only when
// its bytes equal the expected ones, so a print that succeeds here put exactly the expected
// job on the wire. fc-invoke runs the real commands inside the testbed.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "common/process.hpp"
#include "fakes/labels/fake_ql.hpp"
#include "labels/label_support.hpp"
#include "labels/labelprinter.hpp"
#include "support/tempdir.hpp"

namespace {

using fc::json;

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A usbfs replay: the status exchange, then the given jobs, each accepted on endpoint 0x02.
std::string replay(const std::vector<uint8_t>& status_reply, const std::vector<std::vector<uint8_t>>& jobs) {
  const auto req = fc::labelprinter::status_request();
  std::string s =
      "@DEV /dev/bus/usb/001/005 (usbdevfs)\n"
      "USBDEVFS_CONNECTINFO 0 0500000000000000\n"
      "USBDEVFS_GET_CAPABILITIES 0 00000000\n";
  // type 3 (bulk), endpoint, status, flags, buffer length, actual length, error count, data
  auto urb = [](int ep, size_t len, const std::vector<uint8_t>& data) {
    return "USBDEVFS_REAPURBNDELAY 0 3 " + std::to_string(ep) + " 0 0 " + std::to_string(len) + " " +
           std::to_string(data.size()) + " 0 " + hex(data) + "\n";
  };
  s += urb(2, req.size(), req);
  s += " " + urb(0x81, 32, status_reply);  // the reply follows the request
  for (const auto& j : jobs) s += urb(2, j.size(), j);
  return s;
}

struct TestbedRun {
  json answer;
  std::string err;
};

TestbedRun in_testbed(const std::string& device_file, const std::string& ioctl_text, const std::string& command,
                      const json& args = json::object()) {
  fc::test::TempDir dir;
  std::vector<std::string> argv = {"umockdev-run", "-d", std::string(FC_TEST_DIR) + "/fixtures/labels/" + device_file};
  if (!ioctl_text.empty()) {
    std::ofstream(dir / "printer.ioctl") << ioctl_text;
    argv.push_back("-i");
    argv.push_back("/dev/bus/usb/001/005=" + (dir / "printer.ioctl").string());
  }
  for (const std::string& a :
       {std::string("--"), std::string(FC_BIN_DIR) + "/fc-invoke", command, fc::dump_compact(args)})
    argv.push_back(a);
  fc::ProcessOptions o;
  o.deadline = std::chrono::seconds(60);
  auto r = fc::run_process(argv, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return {};
  EXPECT_FALSE(r->timed_out);
  auto j = fc::parse_json(r->out);
  EXPECT_TRUE(j && j->contains("ok")) << r->out << r->err;
  return {j && j->contains("ok") ? (*j)["ok"] : json(nullptr), r->err};
}

class SystemUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fc::find_on_path("umockdev-run")) GTEST_SKIP() << "umockdev-run is not installed";
  }
  const std::vector<uint8_t> status62_ = fc::test::ql_status(62, 0x0A, 0);
};

TEST_F(SystemUsb, MatchesBrotherPrinterClassInterfacesOnly) {
  struct Case {
    const char* device_file;
    const char* state;
    const char* message_start;
  } cases[] = {
      // Found and opened; without a replay the testbed fails the bulk write.
      {"usb-brother-ql700.umockdev", "error", "USB write failed"},
      {"usb-brother-vendor-class.umockdev", "notFound", "No Brother QL printer is connected."},
      {"usb-other-printer.umockdev", "notFound", "No Brother QL printer is connected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_file);
    json p = in_testbed(c.device_file, "", "probe_label_printer").answer;
    ASSERT_TRUE(p.is_object()) << p.dump();
    EXPECT_EQ(p["state"], c.state);
    EXPECT_EQ(p["message"].get<std::string>().rfind(c.message_start, 0), 0u) << p["message"];
  }
}

TEST_F(SystemUsb, ProbeReadsTheStatusReply) {
  json p = in_testbed("usb-brother-ql700.umockdev", replay(status62_, {}), "probe_label_printer").answer;
  EXPECT_EQ(p, json::parse(R"({"state":"ok","message":null,"model":"QL-700","widthMm":62,"lengthMm":0,)"
                           R"("mediaType":"continuous","noMedia":false,"error1":0,"error2":0,"renderDots":696,)"
                           R"("renderFeedDots":0})"));
}

TEST_F(SystemUsb, PrintPutsTheGoldenJobOnTheWire) {
  std::vector<std::vector<uint8_t>> rows(2, std::vector<uint8_t>(696, 255));
  rows[0][0] = 0;
  rows[1][695] = 0;
  const json args = {{"png", json(fc::test::grey_png(696, rows))}, {"copies", 2}};
  const auto golden = fc::test::hex_fixture("continuous-62-first-and-last-dot.hex");

  TestbedRun ok = in_testbed("usb-brother-ql700.umockdev", replay(status62_, {golden, golden}), "print_label", args);
  EXPECT_EQ(ok.answer, json::parse(R"({"ok":true,"message":null,"printed":2})")) << ok.err;

  // The same print against a replay that expects one different byte is refused by the device.
  auto altered = golden;
  altered[243 + 88] ^= 0x01;
  TestbedRun refused = in_testbed("usb-brother-ql700.umockdev", replay(status62_, {altered}), "print_label", args);
  EXPECT_EQ(refused.answer["ok"], false);
  EXPECT_EQ(refused.answer["printed"], 0);
}

}  // namespace
