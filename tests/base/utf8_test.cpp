#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace wm::utf8 {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // 😀
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", false},     // overlong 4-byte
      {"\xED\xA0\x80", false},         // surrogate D800
      {"\xED\xBF\xBF", false},         // surrogate DFFF
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"ok\xF0\x9F\x98", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      // A truncated sequence is one maximal subpart.
      {"\xE2\x82"
       "x",
       kFffd + "x"},
      {"\xF0\x9F\x98"
       "x",
       kFffd + "x"},
      // Two broken starts back to back.
      {"\xE2\x82\xE2\x82", kFffd + kFffd},
      // Surrogates and overlongs: the lead byte cannot start a valid
      // sequence with that second byte, so every byte is its own subpart.
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      // The Unicode example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + kFffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid(lossy(c.in)));
    // Decoded one character at a time, the text reads the same.
    std::string decoded;
    for (std::size_t i = 0; i < c.in.size();) append(decoded, decode_lossy_at(c.in, i));
    EXPECT_EQ(decoded, c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CountsAndCuts) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(take_chars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(take_chars(s, 99), s);
  struct Cut {
    std::size_t max;
    std::size_t len;
  };
  for (auto c : {Cut{0, 0}, Cut{1, 1}, Cut{2, 1}, Cut{3, 3}, Cut{5, 3}, Cut{6, 6}, Cut{9, 6},
                 Cut{10, 10}, Cut{11, 11}, Cut{100, 11}}) {
    EXPECT_EQ(cut_bytes(s, c.max), s.substr(0, c.len)) << c.max;
  }
}

TEST(Utf8, WhiteSpaceSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  // Not White_Space although some libraries treat them as blanks.
  const char32_t other[] = {0x08, 0x0E, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 'a', 0};
  for (char32_t c : other) EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
}

TEST(Utf8, Trim) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B";
  struct Case {
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {nbsp + "x" + ideo, "x", "x" + ideo, nbsp + "x"},
      {"\r\nx\x0B\x0C", "x", "x\x0B\x0C", "\r\nx"},
      // Zero-width space is not white space.
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      // A character whose last byte looks like a white-space byte is kept:
      // U+0120 is C4 A0 and must not lose its A0.
      {"x\xC4\xA0", "x\xC4\xA0", "x\xC4\xA0", "x\xC4\xA0"},
      {"\xC2\x85"
       "y\xC2\x85",
       "y", "y\xC2\x85", "\xC2\x85y"},
      // Text cut inside a white-space character (U+3000 is E3 80 80) is neither
      // white space nor read past its end.
      {"\xE3\x80", "\xE3\x80", "\xE3\x80", "\xE3\x80"},
      {"\xC2", "\xC2", "\xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_start(c.in), c.start) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_end(c.in), c.end) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF', U'\0'}) {
    std::string s;
    append(s, c);
    EXPECT_TRUE(is_valid(s));
    std::size_t i = 0;
    EXPECT_EQ(decode_at(s, i), c);
    EXPECT_EQ(i, s.size());
  }
  std::string bad;
  append(bad, 0xD800);
  append(bad, 0x110000);
  EXPECT_EQ(bad, kFffd + kFffd);
}

}  // namespace
}  // namespace wm::utf8
