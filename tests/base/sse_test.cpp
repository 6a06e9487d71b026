/*
 * Tests an incremental Server-Sent Events parser. Each test feeds a body to feed(), which appends
 * finished events to the vector it is given and returns false once it refuses the body. retry()
 * reports the last valid retry value. The fixture must give the same events wherever it is split,
 * the field rules follow a table, and a byte bound given to the constructor limits what may stay
 * pending. Each input gets a fresh parser, because the id, an unfinished line and a refusal all
 * carry over from one feed to the next.
 */
#include "base/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace wm {
namespace {

// Flattens each event to [event|data|id], so a whole sequence compares as one string and a
// mismatch prints readably.
std::string show(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "[" + e.event + "|" + e.data + "|" + e.id + "]";
  return out;
}

// Feeds the pieces in order to one parser, so a line or an event may span piece boundaries; every
// feed must be accepted.
std::vector<SseEvent> parse_pieces(const std::vector<std::string_view>& pieces) {
  SseParser p;
  std::vector<SseEvent> out;
  for (auto piece : pieces) EXPECT_TRUE(p.feed(piece, out));
  return out;
}

// The fixture mixes CRLF, CR and LF line ends, starts with a byte-order
// mark, has comments, multi-line data, an id and a retry, a UTF-8 payload,
// and ends with an event that never gets its blank line.
const std::string kExpected =
    "[first|one\ntwo|]"
    "[message|x|7]"
    "[third| spaced\n|7]"
    "[message|café ☕ after-cr|7]";

TEST(SseParser, FixtureGivesTheSameEventsAtEverySplitPoint) {
  const std::string body = test::read_fixture("sse/mixed-line-ends.txt");
  ASSERT_EQ(show(parse_pieces({body})), kExpected);
  // The split point runs up to body.size() inclusive, so an empty first piece and an empty last
  // piece are fed too.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    std::string_view v(body);
    EXPECT_EQ(show(parse_pieces({v.substr(0, i), v.substr(i)})), kExpected) << "split at " << i;
  }
}

// There are roughly n squared split pairs, so the test stops at the first wrong result rather than
// reporting thousands of failures.
TEST(SseParser, FixtureGivesTheSameEventsAtEveryPairOfSplitPoints) {
  const std::string body = test::read_fixture("sse/mixed-line-ends.txt");
  std::string_view v(body);
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); ++j) {
      auto got = show(parse_pieces({v.substr(0, i), v.substr(i, j - i), v.substr(j)}));
      if (got != kExpected) {
        ADD_FAILURE() << "splits at " << i << " and " << j << ": " << got;
        return;
      }
    }
  }
}

// Feeding one byte at a time puts a CR and its LF in separate feeds. They must still count as one
// line end, or the extra blank line would change the events. The retry value comes from the
// fixture's retry field.
TEST(SseParser, FixtureFedOneByteAtATime) {
  const std::string body = test::read_fixture("sse/mixed-line-ends.txt");
  SseParser p;
  std::vector<SseEvent> out;
  for (char c : body) ASSERT_TRUE(p.feed(std::string_view(&c, 1), out));
  EXPECT_EQ(show(out), kExpected);
  EXPECT_EQ(p.retry(), 1500u);
}

TEST(SseParser, FieldRules) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one space after the colon is dropped, more are kept", "data:   x\n\n", "[message|  x|]"},
      {"no space after the colon", "data:x\n\n", "[message|x|]"},
      {"empty data line still dispatches", "data:\n\n", "[message||]"},
      {"field name alone is an empty value", "data\ndata\n\n", "[message|\n|]"},
      {"event without data is not dispatched", "event: ping\n\ndata: a\n\n", "[message|a|]"},
      {"event name resets after dispatch", "event: e\ndata: a\n\ndata: b\n\n",
       "[e|a|][message|b|]"},
      {"comment lines are ignored", ":hi\ndata: a\n: data: b\n\n", "[message|a|]"},
      {"unknown fields are ignored", "foo: bar\ndata: a\n\n", "[message|a|]"},
      {"id persists across events", "id: 1\ndata: a\n\ndata: b\n\n", "[message|a|1][message|b|1]"},
      {"id with NUL is ignored", "id: 1\n\nid: a\0b\ndata: c\n\n"s, "[message|c|1]"},
      {"a second byte-order mark is data",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       ""},
      {"a partial mark is part of the first line",
       "\xEF\xBB"
       "data: a\n\ndata: b\n\n",
       "[message|b|]"},
      {"colon in the value is kept", "data: a:b\n\n", "[message|a:b|]"},
      {"field names are case-sensitive", "Data: a\n\n", ""},
      {"unfinished event at the end is dropped", "data: a\n\ndata: b\n", "[message|a|]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse_pieces({c.input})), c.expected) << c.name;
  }
}

TEST(SseParser, RetryTakesOnlyDigits) {
  struct Case {
    std::string input;
    std::optional<uint64_t> retry;
  };
  for (const auto& c : std::vector<Case>{{"retry: 250\n", 250},
                                         {"retry: 25x\n", std::nullopt},
                                         {"retry: -1\n", std::nullopt},
                                         {"retry:\n", std::nullopt}}) {
    SseParser p;
    std::vector<SseEvent> out;
    ASSERT_TRUE(p.feed(c.input, out));
    EXPECT_EQ(p.retry(), c.retry) << c.input;
  }
}

// With a bound of 64, the first 40 pending bytes are accepted and the next 40 bring the total to
// 80, which is refused.
TEST(SseParser, PendingBytesAreBounded) {
  SseParser p(64);
  std::vector<SseEvent> out;
  ASSERT_TRUE(p.feed("data: small\n\n", out));
  EXPECT_EQ(out.size(), 1u);
  // A line that never ends.
  auto r = p.feed(std::string(40, 'x'), out);
  ASSERT_TRUE(r);
  r = p.feed(std::string(40, 'x'), out);
  EXPECT_FALSE(r);
  // Once refused, the body stays refused.
  EXPECT_FALSE(p.feed("\n\ndata: a\n\n", out));
  EXPECT_EQ(out.size(), 1u);

  // Many data lines of one event count too.
  SseParser q(64);
  std::vector<SseEvent> none;
  bool refused = false;
  // Each data line is complete, yet the event's accumulated data still counts against the bound.
  // Refusal therefore comes within the 20 lines, and no event is dispatched because no blank line
  // arrives.
  for (int i = 0; i < 20 && !refused; ++i) refused = !q.feed("data: 0123456789\n", none);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace wm
