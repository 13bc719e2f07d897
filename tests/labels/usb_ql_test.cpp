/*
 * Calls the C function fc_ql_send against a scripted fake printer and checks its return code, out
 * values and message text. A test first builds a FakeQl from the step the printer is to play, then
 * makes the call, then reads what the fake recorded as opened, written and read. send() supplies
 * buffers with recognisable start values and gathers the results in a Sent; tests of null or
 * odd-sized buffers call fc_ql_send directly.
 */
#include "bridges/usb_ql.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes/labels/fake_ql.hpp"

namespace {

using fc::test::FakeQl;
using fc::test::QlStep;
using K = QlStep::Kind;
using fc::usbql::OpenFailure;

// The start values are ones no test expects back, so a 0 in reply_len or pid proves that the call
// wrote it and did not merely leave it alone.
struct Sent {
  int code = -1;
  size_t reply_len = 99;
  uint16_t pid = 0xFFFF;
  std::string message;
  std::vector<uint8_t> reply;
};

// One call with a 32-byte reply buffer (or none when reply_cap is 0) and a 256-byte message.
Sent send(size_t reply_cap = 32, uint32_t timeout_ms = 5000, std::vector<uint8_t> data = std::vector<uint8_t>(105, 0)) {
  Sent s;
  // Filled with 0xEE so that reply bytes the call claims but never wrote show up in a comparison.
  std::vector<uint8_t> reply(reply_cap, 0xEE);
  char msg[256];
  // If the call leaves the message alone, msg still reads as a terminated string of 255 'x', which
  // matches no expected text.
  std::memset(msg, 'x', sizeof msg);
  msg[255] = 0;
  s.code = fc_ql_send(data.data(), data.size(), reply_cap ? reply.data() : nullptr, reply_cap, &s.reply_len, &s.pid,
                      timeout_ms, msg, sizeof msg);
  // On success the message is dropped, so the empty text in the table's code 0 rows says nothing
  // about the buffer.
  s.message = s.code == 0 ? "" : msg;
  // The clamp keeps the copy inside the buffer: an untouched reply_len of 99 would otherwise read
  // past the 32 bytes.
  s.reply.assign(reply.begin(), reply.begin() + std::min(s.reply_len, reply.size()));
  return s;
}

TEST(UsbQlBridge, OutcomeTable) {
  std::vector<uint8_t> status(32, 0x80);
  struct Case {
    const char* name;
    QlStep step;
    int code;
    std::string message;
  };
  QlStep no_out = QlStep::ready(status);
  no_out.bulk_out = false;
  QlStep no_descriptors = QlStep::ready(status);
  no_descriptors.descriptors = false;
  QlStep no_in = QlStep::ready(status);
  no_in.bulk_in = false;
  QlStep short_write = QlStep::ready(status);
  // Below the 105 bytes that send() passes by default, so 5 bytes stay unaccepted.
  short_write.write_accepts = 100;
  QlStep write_fails = QlStep::ready(status);
  write_fails.write_fails = true;
  write_fails.write_error = "USB write failed: Operation timed out";
  // Keeps write_fails set and drops just the text, which makes the bridge fall back to its own
  // wording.
  QlStep write_fails_quietly = write_fails;
  write_fails_quietly.write_error.clear();
  QlStep read_fails = QlStep::ready(status);
  read_fails.read_fails = true;
  QlStep second_opens = QlStep::ready(status, 0x209B);
  // An interface that fails before another one opens must not leak its failure into the result.
  second_opens.fail_before = {OpenFailure::InUse};
  QlStep no_pid = QlStep::ready(status);
  no_pid.product_id.reset();

  // Code 1 means there is no printer, 2 that it is in use, 3 any other failure here. Where the
  // step carries a description it is passed on as it stands; where it has none, the bridge
  // supplies a text. A printer that vanishes while opening counts as not connected.
  const Case cases[] = {
      {"no printer", QlStep::of(K::NoPrinter), 1, "no Brother QL printer is connected"},
      {"held by the kernel driver", QlStep::of(K::InUse, "the printer is held by the system's printer driver (usblp)"),
       2, "the printer is held by the system's printer driver (usblp)"},
      {"in use without a description", QlStep::of(K::InUse), 2, "the printer is in use"},
      {"no permission", QlStep::of(K::NoPermission, "No permission to use the Brother QL printer."), 3,
       "No permission to use the Brother QL printer."},
      {"unplugged while opening", QlStep::of(K::Gone), 1, "no Brother QL printer is connected"},
      {"lookup fails", QlStep::of(K::LookupFails, "USB lookup failed (LIBUSB_ERROR_OTHER)"), 3,
       "USB lookup failed (LIBUSB_ERROR_OTHER)"},
      {"no bulk OUT endpoint", no_out, 3, "the printer exposes no bulk endpoint"},
      {"no descriptors", no_descriptors, 3, "the printer exposes no bulk endpoint"},
      {"no IN endpoint", no_in, 3, "the printer has no reply channel"},
      {"short write", short_write, 3, "the printer did not accept the data"},
      {"write fails", write_fails, 3, "USB write failed: Operation timed out"},
      {"write fails without a description", write_fails_quietly, 3, "the printer did not accept the data"},
      {"read fails", read_fails, 3, "the printer did not answer"},
      {"first interface in use, second opens", second_opens, 0, ""},
      {"no device descriptor", no_pid, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQl fake({c.step});
    Sent s = send();
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    if (c.code != 0) {
      // Holds for failures after a successful open too, such as a failed read.
      EXPECT_EQ(s.reply_len, 0u);
    }
  }
}

// The table checks this outcome by number and this test by name, which together pin
// FC_QL_NO_PRINTER to 1.
TEST(UsbQlBridge, NoPrinterClearsTheOutValues) {
  FakeQl fake({QlStep::of(K::NoPrinter)});
  Sent s = send();
  EXPECT_EQ(s.code, FC_QL_NO_PRINTER);
  EXPECT_EQ(s.reply_len, 0u);
  EXPECT_EQ(s.pid, 0u);
}

TEST(UsbQlBridge, InUseWritesNothing) {
  FakeQl fake({QlStep::of(K::InUse, "another program is using the printer")});
  EXPECT_EQ(send().code, FC_QL_IN_USE);
  // The attempt is recorded though nothing opened; the ASSERT also guards the index below.
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_FALSE(fake.calls()[0].opened);
  EXPECT_TRUE(fake.writes().empty());
}

TEST(UsbQlBridge, ExchangeWritesAllReadsReplyAndReportsProductId) {
  std::vector<uint8_t> reply(32);
  // Runs from 0x80 to 0x9F without repeats, so a shifted or reordered reply cannot pass.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x80 + i);
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  QlStep step = QlStep::ready(reply, 0x209B);
  // Two interfaces fail before the third opens, yet the fake counts a single call.
  step.fail_before = {OpenFailure::InUse, OpenFailure::Other};
  FakeQl fake({step});
  Sent s = send(32, 5000, data);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.pid, 0x209B);
  EXPECT_EQ(s.reply, reply);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].written, data);
  EXPECT_EQ(calls[0].read_cap, 32u);
  EXPECT_EQ(calls[0].write_timeout_ms, 5000u);
  // Write and read each get the full 5000 ms; the time is not shared out between them.
  EXPECT_EQ(calls[0].read_timeout_ms, 5000u);
}

TEST(UsbQlBridge, ShortReplyStillSucceeds) {
  FakeQl fake({QlStep::ready(std::vector<uint8_t>(20, 0x80))});
  Sent s = send();
  EXPECT_EQ(s.code, 0);
  // 20 of 32 bytes is a success, so a caller has to look at reply_len before using the reply.
  EXPECT_EQ(s.reply_len, 20u);
}

// With no reply buffer the read is skipped altogether. The null length, product id and message
// pointers are accepted as well.
TEST(UsbQlBridge, WriteOnlyWithoutReplyBuffer) {
  FakeQl fake({QlStep::ready({})});
  std::vector<uint8_t> job(5000, 0xAB);
  EXPECT_EQ(fc_ql_send(job.data(), job.size(), nullptr, 0, nullptr, nullptr, 60000, nullptr, 0), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].written, job);
  EXPECT_FALSE(calls[0].read);
  EXPECT_EQ(calls[0].write_timeout_ms, 60000u);
}

// One step answers all three calls. Capacity 1 has room for the terminator alone, capacity 0 means
// nothing is written, and 256 keeps 255 of the 300 characters. The return code stays 2 however
// little of the text fits.
TEST(UsbQlBridge, MessageBufferIsCutAndTerminated) {
  const std::string long_text = std::string(300, 'a');
  FakeQl fake({QlStep::of(K::InUse, long_text)});
  std::vector<uint8_t> data(105, 0);

  char one[1] = {'x'};
  EXPECT_EQ(fc_ql_send(data.data(), data.size(), nullptr, 0, nullptr, nullptr, 5000, one, 1), 2);
  EXPECT_EQ(one[0], '\0');

  char untouched[4] = {'x', 'y', 'z', 0};
  EXPECT_EQ(fc_ql_send(data.data(), data.size(), nullptr, 0, nullptr, nullptr, 5000, untouched, 0), 2);
  EXPECT_STREQ(untouched, "xyz");

  char buf[256];
  EXPECT_EQ(fc_ql_send(data.data(), data.size(), nullptr, 0, nullptr, nullptr, 5000, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf), long_text.substr(0, 255));
}

// The literal is split before "f" because a hex escape takes in all hex digits that follow, and f
// is one.
TEST(UsbQlBridge, MessageIsNeverCutInsideACharacter) {
  // "é" is two bytes; a 6-byte buffer holds "abcd" and the terminator, not half of the "é".
  FakeQl fake({QlStep::of(K::InUse,
                          "abcd\xC3\xA9"
                          "f")});
  std::vector<uint8_t> data(1, 0);
  char buf[6];
  fc_ql_send(data.data(), data.size(), nullptr, 0, nullptr, nullptr, 5000, buf, sizeof buf);
  EXPECT_STREQ(buf, "abcd");
  // Four letters, the two bytes of "é" and the terminator fill 7 bytes exactly, so just the "f" is
  // lost.
  char buf7[7];
  fc_ql_send(data.data(), data.size(), nullptr, 0, nullptr, nullptr, 5000, buf7, sizeof buf7);
  EXPECT_STREQ(buf7, "abcd\xC3\xA9");
}

}  // namespace
