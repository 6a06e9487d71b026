// The staged-tool-call store: per-session lists in staging order, taken whole.
#include "daemon/state/staged_tool_calls.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace wm {
namespace {

// Builds a staged call whose input is an empty JSON object; the id defaults to empty where the
// test never reads it.
StagedToolCall call(std::string name, std::string id = "") {
  return StagedToolCall{std::move(id), std::move(name), Json::object()};
}

TEST(StagedToolCalls, TakeReturnsCallsInOrderAndEmptiesTheEntry) {
  StagedToolCallStore store;
  // A session never staged takes as an empty list and counts zero rather than failing.
  EXPECT_TRUE(store.take("never").empty());
  EXPECT_EQ(store.count("never"), 0u);
  store.append("s", call("A", "1"));
  store.append("s", call("B", "2"));
  store.append("s", call("C", "3"));
  store.append("other", call("X"));
  EXPECT_EQ(store.count("s"), 3u);
  auto taken = store.take("s");
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].name, "A");
  EXPECT_EQ(taken[1].name, "B");
  EXPECT_EQ(taken[2].name, "C");
  // Taking hands over the whole list and clears the entry, while the "other" session keeps its one
  // call.
  EXPECT_TRUE(store.take("s").empty());
  EXPECT_EQ(store.count("s"), 0u);
  EXPECT_EQ(store.count("other"), 1u);
}

TEST(StagedToolCalls, ConcurrentStagingLosesNothingAndKeepsEachWritersOrder) {
  StagedToolCallStore store;
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        store.append("s", call("w" + std::to_string(w), std::to_string(i)));
    });
  std::vector<StagedToolCall> seen;
  // Takes while writers still append, so each take may return only part of the 2000 calls;
  // yielding on an empty take lets writers run.
  while (seen.size() < kWriters * kEach) {
    auto part = store.take("s");
    seen.insert(seen.end(), part.begin(), part.end());
    if (part.empty()) std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  std::vector<int> next(kWriters, 0);
  for (const auto& c : seen) {
    // The digit after 'w' is the writer's index, one character since kWriters is 4.
    int w = c.name[1] - '0';
    // Writers may interleave across takes, but each writer's ids must come back as 0, 1, 2, … in
    // order.
    EXPECT_EQ(c.tool_use_id, std::to_string(next[w]));
    ++next[w];
  }
  EXPECT_TRUE(store.take("s").empty());
}

}  // namespace
}  // namespace wm
