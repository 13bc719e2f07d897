/*
 * Checks decoding, encoding, repair, case mapping and trimming of byte strings that may not be
 * valid UTF-8. Most tests are tables of input and expected bytes, written as escapes so that the
 * source file's encoding plays no part. Several also run a result back through the inverse
 * function, which catches an encoder and decoder that disagree.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace {

// U+FFFD, the replacement character, in UTF-8.
const char* const kRep = "\xEF\xBF\xBD";

TEST(Utf8, DecodeAcceptsOnlyShortestFormsOfScalarValues) {
  struct Case {
    std::string bytes;
    size_t len;  // 0: invalid
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x8E\xAC", 4, U'\U0001F3AC'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // truncated
      {"\xC3(", 0, 0},             // continuation missing
      {"\x80", 0, 0},              // lone continuation
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    // The return value is the number of bytes used, with 0 for an invalid sequence.
    EXPECT_EQ(fc::decode_utf8(c.bytes, 0, cp), c.len) << c.bytes;
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
      std::string again;
      // A scalar value has one shortest form, so encoding it again must give the input bytes.
      fc::append_utf8(again, cp);
      EXPECT_EQ(again, c.bytes);
    }
    // Each case holds a single sequence, so the whole string is valid exactly when that sequence
    // decodes.
    EXPECT_EQ(fc::valid_utf8(c.bytes), c.len != 0);
  }
}

TEST(Utf8, LossyReplacesEachByteOutsideAValidSequence) {
  // A cut three-byte sequence such as E2 82 gives two marks, one per byte, not one for the
  // sequence. The "a\xFF" literal is split because a following b would be read as another hex
  // digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Reel \xC3\xA9", "Reel \xC3\xA9"},
      {"a\xFF"
       "b",
       std::string("a") + kRep + "b"},
      {"\xE2\x82", std::string(kRep) + kRep},
      {"\xED\xA0\x80", std::string(kRep) + kRep + kRep},
      {"\xC3", kRep},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fc::utf8_lossy(in), out) << in;
}

TEST(Utf8, LowerCasingKeepsInvalidBytes) {
  // É (C3 89) becomes é (C3 A9) and Σ (CE A3) becomes σ (CF 83).
  EXPECT_EQ(fc::utf8_lower("\xC3\x89T\xC3\xA9 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  EXPECT_EQ(fc::utf8_lower("A\xFF"
                           "B"),
            "a\xFF"
            "b");
  // The ASCII versions change only the letters A to Z or a to z; the bytes of É pass through
  // untouched.
  EXPECT_EQ(fc::ascii_lower("\xC3\x89Tape"), "\xC3\x89tape");
  EXPECT_EQ(fc::ascii_upper("mxf\xC3\xA9"), "MXF\xC3\xA9");
}

TEST(Utf8, AsciiCompareAndTrim) {
  EXPECT_TRUE(fc::iequals_ascii("TRUE", "true"));
  EXPECT_FALSE(fc::iequals_ascii("true ", "true"));
  EXPECT_FALSE(fc::iequals_ascii("\xC3\x89", "\xC3\xA9"));  // ASCII only
  EXPECT_EQ(fc::trim_ascii(" \t\r\n\f\vok go\n"), "ok go");
  EXPECT_EQ(fc::trim_ascii(" \t "), "");
  EXPECT_EQ(fc::trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is kept
}

TEST(Utf8, NameTextReadsBackToTheSameBytes) {
  struct Case {
    std::string raw, text;
  };
  // A byte outside a valid sequence is written as U+EF00 plus its value, so C3 becomes U+EFC3, or
  // EE BF 83. Text already holding a character from U+EF80 to U+EFFF has to be escaped too, or it
  // would read back as a single byte.
  const Case cases[] = {
      {"plain.mov", "plain.mov"},
      {"D\xC3\xA9j\xC3\xA0", "D\xC3\xA9j\xC3\xA0"},                      // valid UTF-8 is its own text
      {"D\xE9j\xE0", "D\xEE\xBF\xA9j\xEE\xBF\xA0"},                      // Latin-1 bytes: U+EFE9, U+EFE0
      {"bad\xFF\xFE name.mov", "bad\xEE\xBF\xBF\xEE\xBF\xBE name.mov"},  // U+EFFF, U+EFFE
      {"x\xC3", "x\xEE\xBF\x83"},                                        // a cut sequence
      {"\xEE\xBE\x80", "\xEE\xBF\xAE\xEE\xBE\xBE\xEE\xBE\x80"},          // U+EF80 itself is written byte by byte
      {"\xEE\xBD\xBF", "\xEE\xBD\xBF"},                                  // U+EF7F lies outside the range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fc::name_text(c.raw), c.text) << c.raw;
    EXPECT_TRUE(fc::valid_utf8(fc::name_text(c.raw))) << c.raw;
    EXPECT_EQ(fc::name_bytes(fc::name_text(c.raw)), c.raw) << c.raw;
  }
  EXPECT_EQ(fc::name_bytes("no escapes \xC3\xA9"), "no escapes \xC3\xA9");
}

}  // namespace
