/*
 * Checks the two bridge record readers, parse_job_assign and parse_cancel_request, each of which
 * takes JSON text and returns either a record or an error text. A required member that is absent
 * or of the wrong type rejects the record with a "missing ..." text. An optional member of the
 * wrong type simply comes out absent, and unknown members are ignored. Text that is not JSON at
 * all yields the reader's own message with its line and column instead.
 */
#include "daemon/bridge/records.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

// The trailing "unknown" member is accepted and ignored; every known member is read into its own
// field.
TEST(JobAssignRecord, ReadsEveryField) {
  auto job = parse_job_assign(R"({
    "jobId": "j1", "requestId": "r1", "bridgeAttemptId": "a1", "bridgeConnectionId": "c1",
    "params": {"messages": []}, "relayPurpose": "p", "structuredOutputKind": "json",
    "lane": "batch", "priority": -5, "sessionPolicy": "lane_sticky", "sessionKey": "k",
    "byosTrace": {"t": 1}, "unknown": true})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->jobId, "j1");
  EXPECT_EQ(job->requestId, "r1");
  EXPECT_EQ(job->bridgeAttemptId, "a1");
  EXPECT_EQ(job->bridgeConnectionId, "c1");
  // params is kept as a JSON value, compared here by structure rather than by text.
  EXPECT_EQ(job->params, Json::parse(R"({"messages": []})"));
  EXPECT_EQ(job->relayPurpose, "p");
  EXPECT_EQ(job->structuredOutputKind, "json");
  EXPECT_EQ(job->lane, "batch");
  EXPECT_EQ(job->priority, -5);
  EXPECT_EQ(job->sessionPolicy, "lane_sticky");
  EXPECT_EQ(job->sessionKey, "k");
  EXPECT_EQ(job->byosTrace, Json::parse(R"({"t": 1})"));
}

TEST(JobAssignRecord, RejectionsAndTheirTexts) {
  struct Case {
    const char* data;
    const char* error;
  };
  // A jobId of the wrong type (7 or null) is reported exactly as if it were absent. An array, a
  // bare string or null at the top level also gives "missing jobId". When several required members
  // are missing, only the first is named, in the order jobId, requestId, params.
  const Case cases[] = {
      {R"({"jobId": 7, "requestId": "r", "params": {}})", "missing jobId"},
      {R"({"jobId": "j", "params": {}})", "missing requestId"},
      {R"({"jobId": "j", "requestId": "r"})", "missing params"},
      {R"({"jobId": "j"})", "missing requestId"},  // the first failing step decides
      {R"({"requestId": "r", "params": {}})", "missing jobId"},
      {R"([{"jobId": "j"}])", "missing jobId"},
      {R"("j")", "missing jobId"},
      {"null", "missing jobId"},
      {"{}", "missing jobId"},
      {R"({"jobId": null, "requestId": "r", "params": 1})", "missing jobId"},
  };
  for (const auto& c : cases) {
    auto job = parse_job_assign(c.data);
    ASSERT_FALSE(job) << c.data;
    // The printed data names the failing case, since the loop shares one assertion site.
    EXPECT_EQ(job.error(), c.error) << c.data;
  }
}

TEST(JobAssignRecord, NotJsonGivesTheReaderTextWithItsPosition) {
  auto job = parse_job_assign("nope");
  ASSERT_FALSE(job);
  // The reader's own position (it counts the bytes it read before failing).
  EXPECT_NE(job.error().find(" at line 1 column "), std::string::npos) << job.error();
  // A parse failure must not be mistaken for a missing member.
  EXPECT_EQ(job.error().find("missing"), std::string::npos);
}

TEST(JobAssignRecord, OptionalMembersOfAnotherTypeAreAbsent) {
  struct Case {
    // The flags say which of lane, bridgeAttemptId, priority and byosTrace should come out
    // present.
    const char* extra;  // members added to a valid record
    bool lane, attempt, priority, trace;
    // This is set only where priority is expected present, so its exact value can be compared.
    std::optional<int64_t> priority_value;
  };
  // priority is kept only as a whole number that fits int64. So 2.5, "3", 1.0, 1e3 and 2^63
  // (9223372036854775808) all drop it, while INT64_MAX and INT64_MIN are kept. Empty strings count
  // as present for lane and bridgeAttemptId. A null byosTrace is present and holds JSON null.
  const Case cases[] = {
      {R"("priority": 2.5)", false, false, false, false, {}},
      {R"("priority": "3")", false, false, false, false, {}},
      {R"("priority": 1.0)", false, false, false, false, {}},
      {R"("priority": 1e3)", false, false, false, false, {}},
      {R"("priority": 9223372036854775808)", false, false, false, false, {}},
      {R"("priority": 9223372036854775807)", false, false, true, false, INT64_MAX},
      {R"("priority": -9223372036854775808)", false, false, true, false, INT64_MIN},
      {R"("lane": 3, "bridgeAttemptId": false)", false, false, false, false, {}},
      {R"("lane": "", "bridgeAttemptId": "")", true, true, false, false, {}},
      {R"("byosTrace": null)", false, false, false, true, {}},
  };
  for (const auto& c : cases) {
    // The base record has empty ids and null params and is still valid, so the required checks
    // look at presence and type, not at emptiness or the type of params.
    std::string data =
        std::string(R"({"jobId": "", "requestId": "", "params": null, )") + c.extra + "}";
    auto job = parse_job_assign(data);
    ASSERT_TRUE(job) << data << ": " << job.error();
    EXPECT_EQ(job->jobId, "");
    EXPECT_TRUE(job->params.is_null());
    EXPECT_EQ(job->lane.has_value(), c.lane) << data;
    if (c.lane) {
      EXPECT_EQ(*job->lane, "") << data;  // an empty lane stays empty
    }
    EXPECT_EQ(job->bridgeAttemptId.has_value(), c.attempt) << data;
    EXPECT_EQ(job->priority.has_value(), c.priority) << data;
    if (c.priority_value) {
      EXPECT_EQ(job->priority, c.priority_value) << data;
    }
    EXPECT_EQ(job->byosTrace.has_value(), c.trace) << data;
    if (c.trace) {
      EXPECT_TRUE(job->byosTrace->is_null());
    }
  }
}

// Tests parse_cancel_request. A full record fills every field. reason defaults to "user_cancel"
// when it is absent or not a string, but an empty string is kept. Only jobId is required.
TEST(CancelRecord, FieldsDefaultsAndRejections) {
  auto full = parse_cancel_request(
      R"({"jobId": "j", "reason": "stop", "bridgeAttemptId": "a", "bridgeConnectionId": "c",
          "cancelRequestId": "q", "other": 1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->jobId, "j");
  EXPECT_EQ(full->reason, "stop");
  EXPECT_EQ(full->bridgeAttemptId, "a");
  EXPECT_EQ(full->bridgeConnectionId, "c");
  EXPECT_EQ(full->cancelRequestId, "q");

  struct Case {
    const char* data;
    const char* reason;
  };
  const Case reasons[] = {
      {R"({"jobId": "j"})", "user_cancel"},
      {R"({"jobId": "j", "reason": 5})", "user_cancel"},
      {R"({"jobId": "j", "reason": ""})", ""},
  };
  for (const auto& c : reasons) {
    auto r = parse_cancel_request(c.data);
    ASSERT_TRUE(r) << c.data;
    EXPECT_EQ(r->reason, c.reason) << c.data;
    // A minimal record leaves all three optional ids empty.
    EXPECT_FALSE(r->bridgeAttemptId || r->bridgeConnectionId || r->cancelRequestId);
  }
  // An empty object, an array, null, a numeric jobId and a record without jobId all give the same
  // "missing jobId" text.
  for (const char* bad : {"{}", "[]", "null", R"({"jobId": 1})", R"({"reason": "x"})"}) {
    auto r = parse_cancel_request(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "missing jobId") << bad;
  }
  // A lone "{" is cut-off JSON and yields the reader's positioned error rather than a
  // missing-member text.
  auto not_json = parse_cancel_request("{");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find(" at line 1 column "), std::string::npos) << not_json.error();
}

}  // namespace
}  // namespace wm
