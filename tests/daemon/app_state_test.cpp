// The in-memory recent-call list keeps the newest records, like the file.
#include "daemon/app_state.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

// Builds a record whose id is the decimal text of i, so a test can tell which records survived by
// their ids.
CallRecord record(int i) {
  CallRecord r;
  r.id = std::to_string(i);
  r.status = "success";
  return r;
}

TEST(RecentCalls, KeepsOnlyTheNewestRecordsOldestFirst) {
  std::vector<CallRecord> initial;
  for (int i = 0; i < 3; ++i) initial.push_back(record(i));
  // Three initial records and a bound of five, then six pushes make nine records in all, so ids 0
  // to 3 are dropped and the snapshot holds ids 4 to 8, oldest first.
  RecentCalls calls(initial, 5);
  for (int i = 3; i < 9; ++i) calls.push(record(i));
  auto snap = calls.snapshot();
  ASSERT_EQ(snap.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(snap[i].id, std::to_string(i + 4));
}

// With no arguments the bound is 1000: after 1005 pushes, ids 0 to 4 are gone, which leaves id 5
// at the front and 1004 at the back.
TEST(RecentCalls, DefaultBoundIsAThousand) {
  RecentCalls calls;
  for (int i = 0; i < 1005; ++i) calls.push(record(i));
  auto snap = calls.snapshot();
  ASSERT_EQ(snap.size(), 1000u);
  EXPECT_EQ(snap.front().id, "5");
  EXPECT_EQ(snap.back().id, "1004");
}

}  // namespace
}  // namespace wm
