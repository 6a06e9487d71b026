#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wm::base64 {
namespace {

TEST(Base64, DecodesStandardAlphabet) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAEC", std::string("\x00\x01\x02", 3)},
  };
  for (const auto& c : cases) {
    auto got = decode(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Base64, RefusesEverythingElse) {
  const char* bad[] = {
      "Zg",         // padding missing
      "Zg=",        // short padding
      "Zh==",       // trailing bits set
      "Zm9=",       // trailing bits set
      "Zg==Zg==",   // padding inside
      "Z===",       // too much padding
      "Zm9v\n",     // line break
      "Zm 9v",      // space
      "Zm9v Zm9v",  // space between groups
      "-_-_",       // URL-safe alphabet
      "=Zm9",       // padding first
  };
  for (const char* s : bad) EXPECT_EQ(decode(s), std::nullopt) << s;
}

}  // namespace
}  // namespace wm::base64
