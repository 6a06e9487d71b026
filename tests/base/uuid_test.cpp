/*
 * Checks the text of random version-4 UUIDs: the 36-character hyphenated lowercase-hex form with
 * its version and variant digits, and the 32-character form without hyphens.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

TEST(Uuid, Version4Text) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  // The variant digit sits at index 19 and must be 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  std::string s = new_uuid_v4_simple();
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find('-'), std::string::npos);
  // Without the two hyphens that precede it, the version digit moves from index 14 to index 12.
  EXPECT_EQ(s[12], '4');
}

}  // namespace
}  // namespace wm
