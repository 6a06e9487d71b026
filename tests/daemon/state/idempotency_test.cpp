#include "daemon/state/idempotency.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wm {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

struct FakeSteadyClock {
  SteadyTime now = SteadyTime(1000h);
  IdempotencyCache::NowFn fn() {
    return [this] { return now; };
  }
};

TEST(IdempotencyCache, LifetimeBoundary) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;
    bool hit;
  };
  const Case cases[] = {
      {"at once", 0ns, true},
      {"a second short of a day", 86399s, true},
      {"exactly at the deadline", 86400s, true},
      {"just past the deadline", 86400s + 1ns, false},
  };
  for (const auto& c : cases) {
    FakeSteadyClock clock;
    IdempotencyCache cache({}, clock.fn());
    cache.insert("key", Json{{"id", "msg_1"}});
    clock.now += c.after;
    auto hit = cache.lookup("key");
    EXPECT_EQ(hit.has_value(), c.hit) << c.name;
    if (hit) {
      EXPECT_EQ(hit->status, 200) << c.name;
      EXPECT_EQ(hit->body, (Json{{"id", "msg_1"}})) << c.name;
    } else {
      EXPECT_EQ(cache.size(), 0u) << c.name << ": an expired entry is removed by its lookup";
    }
  }
}

TEST(IdempotencyCache, MissForAKeyNeverStored) {
  IdempotencyCache cache;
  EXPECT_FALSE(cache.lookup("nope"));
  cache.insert("", Json("empty key"));
  EXPECT_FALSE(cache.lookup("nope"));
  ASSERT_TRUE(cache.lookup(""));
  EXPECT_EQ(cache.lookup("")->body, Json("empty key"));
}

TEST(IdempotencyCache, ThousandAndFirstKeyDropsTheEarliestDeadline) {
  FakeSteadyClock clock;
  IdempotencyCache cache({}, clock.fn());
  for (int i = 0; i < 1000; ++i) {
    cache.insert("k" + std::to_string(i), Json(i));
    clock.now += 1s;
  }
  cache.insert("k-new", Json("new"));
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_FALSE(cache.lookup("k0"));
  EXPECT_TRUE(cache.lookup("k1"));
  EXPECT_TRUE(cache.lookup("k-new"));

  // Storing a key already present into a full cache still evicts one.
  cache.insert("k500", Json("again"));
  EXPECT_EQ(cache.size(), 999u);
  EXPECT_FALSE(cache.lookup("k1"));
}

TEST(IdempotencyCache, StoringAgainRefreshesDeadlineAndBody) {
  FakeSteadyClock clock;
  IdempotencyCache cache({}, clock.fn());
  cache.insert("k", Json("first"));
  clock.now += 1000s;
  cache.insert("k", Json("second"));
  clock.now += 86000s;  // past the first deadline, within the second
  auto hit = cache.lookup("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, Json("second"));
}

TEST(IdempotencyCache, HitIsACopy) {
  IdempotencyCache cache;
  cache.insert("k", Json{{"content", Json::array({"a"})}});
  auto hit = cache.lookup("k");
  ASSERT_TRUE(hit);
  hit->body["content"].push_back("b");
  EXPECT_EQ(cache.lookup("k")->body, (Json{{"content", Json::array({"a"})}}));
}

}  // namespace
}  // namespace wm
