// The libusb backend of the USB bridge against emulated USB devices: umockdev builds a
// sysfs and /dev testbed from a device description, and fc-invoke runs the real probe in it.
// Only the lookup, matching and opening are emulated; transfers fail in the testbed.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"

namespace {

fc::json probe_in_testbed(const std::string& device_file) {
  fc::ProcessOptions o;
  o.deadline = std::chrono::seconds(60);
  auto r = fc::run_process({"umockdev-run", "-d", std::string(FC_TEST_DIR) + "/fixtures/labels/" + device_file, "--",
                            std::string(FC_BIN_DIR) + "/fc-invoke", "probe_label_printer"},
                           o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return nullptr;
  auto j = fc::parse_json(r->out);
  EXPECT_TRUE(j) << r->out << r->err;
  return j ? (*j)["ok"] : fc::json(nullptr);
}

TEST(SystemUsb, MatchesBrotherPrinterClassInterfacesOnly) {
  if (!fc::find_on_path("umockdev-run")) GTEST_SKIP() << "umockdev-run is not installed";
  struct Case {
    const char* device_file;
    const char* state;
    const char* message_start;
  } cases[] = {
      // Found and opened; the testbed then fails the bulk write.
      {"usb-brother-ql700.umockdev", "error", "USB write failed"},
      {"usb-brother-vendor-class.umockdev", "notFound", "No Brother QL printer is connected."},
      {"usb-other-printer.umockdev", "notFound", "No Brother QL printer is connected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_file);
    fc::json p = probe_in_testbed(c.device_file);
    ASSERT_TRUE(p.is_object()) << p.dump();
    EXPECT_EQ(p["state"], c.state);
    EXPECT_EQ(p["message"].get<std::string>().rfind(c.message_start, 0), 0u) << p["message"];
  }
}

}  // namespace
