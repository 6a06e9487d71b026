// The recent-calls list form, the cost total form and the activity stream
// body over the broadcast ring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/server/routes_calls.hpp"

namespace wm::server {
namespace {

CallRecord call(std::string id) {
  CallRecord r;
  r.id = std::move(id);
  r.session_id = "s1";
  r.prompt_length = 8;
  r.response_length = 4;
  r.prompt_preview = "hi";
  r.model = "claude-sonnet-4-6";
  r.input_tokens = 2;
  r.output_tokens = 1;
  r.started_at = 10;
  r.completed_at = 20;
  r.status = "success";
  return r;
}

// Keys come out in sorted order, unlike the stream line further down. Unset optional members are
// left out: record "a" has no rawTranscript or costAvoidedUsd key. error and promptFull are always
// written, as null when unset.
TEST(RecentCallsJson, SortedKeysAndLeftOutMembers) {
  CallRecord plain = call("a");
  CallRecord priced = call("b");
  // An empty transcript still counts as set: "rawTranscript":"" appears for "b", so presence
  // decides inclusion, not content.
  priced.raw_transcript = "";
  priced.cost_avoided_usd = 0.25;
  CallRecord bad_cost = call("c");
  // A NaN cost keeps its key but prints as null, as record "c" shows.
  bad_cost.cost_avoided_usd = std::numeric_limits<double>::quiet_NaN();

  // An empty list still yields the calls key with an empty array.
  EXPECT_EQ(dump_json(recent_calls_json({})), R"({"calls":[]})");
  EXPECT_EQ(
      dump_json(recent_calls_json({plain, priced, bad_cost})),
      R"({"calls":[)"
      R"({"completedAt":20,"error":null,"id":"a","inputTokens":2,"model":"claude-sonnet-4-6","outputTokens":1,"promptFull":null,"promptLength":8,"promptPreview":"hi","responseLength":4,"sessionId":"s1","startedAt":10,"status":"success"},)"
      R"({"completedAt":20,"costAvoidedUsd":0.25,"error":null,"id":"b","inputTokens":2,"model":"claude-sonnet-4-6","outputTokens":1,"promptFull":null,"promptLength":8,"promptPreview":"hi","rawTranscript":"","responseLength":4,"sessionId":"s1","startedAt":10,"status":"success"},)"
      R"({"completedAt":20,"costAvoidedUsd":null,"error":null,"id":"c","inputTokens":2,"model":"claude-sonnet-4-6","outputTokens":1,"promptFull":null,"promptLength":8,"promptPreview":"hi","responseLength":4,"sessionId":"s1","startedAt":10,"status":"success"}]})");
}

// Zero prints as 0.0, not 0. Non-finite totals, infinity and NaN, print as null.
TEST(CostTotalJson, NumberOrNull) {
  EXPECT_EQ(dump_json(cost_total_json(0)), R"({"totalUsd":0.0})");
  EXPECT_EQ(dump_json(cost_total_json(0.75)), R"({"totalUsd":0.75})");
  EXPECT_EQ(dump_json(cost_total_json(std::numeric_limits<double>::infinity())),
            R"({"totalUsd":null})");
  EXPECT_EQ(dump_json(cost_total_json(std::nan(""))), R"({"totalUsd":null})");
}

class ActivitySourceTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  // block_on runs the source's async next() to completion on the test thread. nullopt means the
  // stream has ended.
  std::optional<std::string> next(BodySource& src) { return rt.block_on(src.next()); }
};

TEST_F(ActivitySourceTest, CallEventCarriesTheRecordLine) {
  ActivityChannel channel(256);
  channel.send(call("before"));  // no replay for later subscribers
  auto src = activity_source(channel.subscribe());
  CallRecord r = call("after");
  r.error = "x";
  channel.send(r);
  // This line keeps the record's field order, not sorted order. The set error appears as a string,
  // and the unset cost and transcript keys are absent.
  EXPECT_EQ(
      next(*src),
      "event: call\ndata: "
      R"({"id":"after","sessionId":"s1","promptLength":8,"responseLength":4,"promptPreview":"hi","promptFull":null,"model":"claude-sonnet-4-6","inputTokens":2,"outputTokens":1,"startedAt":10,"completedAt":20,"status":"success","error":"x"})"
      "\n\n");
}

// The ring holds 256, and 300 records are sent unread, so the oldest 300 - 256 = 44 are dropped.
// The subscriber first gets a lagged event with 44, then records 44 through 299, then new records
// as normal.
TEST_F(ActivitySourceTest, SlowSubscriberGetsLaggedThenTheHeldRecords) {
  ActivityChannel channel(256);
  auto src = activity_source(channel.subscribe());
  for (int i = 0; i < 300; ++i) channel.send(call(std::to_string(i)));
  EXPECT_EQ(next(*src), "event: lagged\ndata: {\"dropped\":44}\n\n");
  for (int i = 44; i < 300; ++i) {
    EXPECT_EQ(next(*src),
              "event: call\ndata: " + call_record_line(call(std::to_string(i))) + "\n\n");
  }
  channel.send(call("fresh"));
  EXPECT_EQ(next(*src), "event: call\ndata: " + call_record_line(call("fresh")) + "\n\n");
}

TEST_F(ActivitySourceTest, EndsWhenTheChannelCloses) {
  // A capacity of 4 is enough here because only one record is sent before the channel is
  // destroyed.
  auto channel = std::make_unique<ActivityChannel>(4);
  auto src = activity_source(channel->subscribe());
  channel->send(call("last"));
  channel.reset();
  EXPECT_EQ(next(*src), "event: call\ndata: " + call_record_line(call("last")) + "\n\n");
  // The record already held is delivered first; only after it does the closed channel end the
  // stream with nullopt.
  EXPECT_EQ(next(*src), std::nullopt);
}

}  // namespace
}  // namespace wm::server
