/*
 * Checks how a JobResultAccumulator, fed stream events, becomes the JSON result built by
 * build_job_result, and checks extract_first_json on its own. result_of feeds events to an
 * accumulator with a fixed clock and dumps the built result, so each case compares whole JSON text
 * with keys in sorted order. The cases cover block order, tool input parsing, the structuredOutput
 * section added when a kind is given, the single _wm_warn slot, the timing and counting of text
 * deltas, and the bracket scan that finds the first balanced JSON span in text.
 */
#include "daemon/bridge/result_content.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wm {
namespace {

// The accumulator's clock reads *now, so a test moves time by assigning to its variable; that
// variable must outlive the accumulator.
JobResultAccumulator fixed_clock_accumulator(uint64_t* now) {
  return JobResultAccumulator([now] { return *now; });
}

// The clock is fixed at 1000, so timing plays no part in the result text. kind, failures and
// truncated pass straight to build_job_result.
std::string result_of(const std::vector<StreamEvent>& items,
                      std::optional<std::string> kind = std::nullopt, uint64_t failures = 0,
                      bool truncated = false) {
  uint64_t now = 1000;
  auto acc = fixed_clock_accumulator(&now);
  for (const auto& e : items) acc.update(e);
  return dump_json(build_job_result(acc, kind, failures, truncated));
}

struct ContentCase {
  const char* name;
  std::vector<StreamEvent> items;
  std::string result;
};

TEST(BuildJobResult, ContentFromTheStream) {
  // With no blocks, the result still holds one empty text block, an empty model, end_turn and zero
  // usage. MessageStart supplies the model and input_tokens (7), while MessageDelta supplies
  // stop_reason and output_tokens (9). Deltas "Hel" and "lo" join to "Hello". A tool's input
  // deltas are joined and parsed as JSON, so "5" becomes the number 5. Unparseable input is kept
  // as {"_raw": text} and adds a tool_input_malformed warning.
  const std::vector<ContentCase> cases = {
      {"no blocks at all",
       {},
       R"({"content":[{"text":"","type":"text"}],"model":"","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"text answer with start, delta and usage",
       {ev::MessageStart{"m", "claude-x", "c", 7}, ev::TextBlockStart{0}, ev::TextDelta{"Hel", 0},
        ev::TextDelta{"lo", 0}, ev::BlockStop{0}, ev::MessageDelta{"max_tokens", 9},
        ev::MessageStop{}},
       R"({"content":[{"text":"Hello","type":"text"}],"model":"claude-x","stop_reason":"max_tokens",)"
       R"("usage":{"input_tokens":7,"output_tokens":9}})"},
      {"blocks in order of their starts, not their indices",
       {ev::ToolUseStart{"t", "f", 1}, ev::InputJsonDelta{R"({"a":1})", 1}, ev::TextBlockStart{0},
        ev::TextDelta{"x", 0}},
       R"({"content":[{"id":"t","input":{"a":1},"name":"f","type":"tool_use"},)"
       R"({"text":"x","type":"text"}],"model":"","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"text and tool start on one index: the text wins",
       {ev::TextBlockStart{0}, ev::TextDelta{"a", 0}, ev::ToolUseStart{"t", "f", 0}},
       R"({"content":[{"text":"a","type":"text"}],"model":"","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"second tool start replaces the first and its input",
       {ev::ToolUseStart{"t1", "f", 0}, ev::InputJsonDelta{"[1", 0}, ev::ToolUseStart{"t2", "g", 0},
        ev::InputJsonDelta{"5", 0}},
       R"({"content":[{"id":"t2","input":5,"name":"g","type":"tool_use"}],"model":"",)"
       R"("stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"tool without input deltas gets {}; deltas of unknown index dropped",
       {ev::ToolUseStart{"t", "f", 0}, ev::InputJsonDelta{"{}", 5}},
       R"({"content":[{"id":"t","input":{},"name":"f","type":"tool_use"}],"model":"",)"
       R"("stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"malformed tool input kept raw and warned",
       {ev::ToolUseStart{"t", "f", 0}, ev::InputJsonDelta{R"({"a":)", 0}},
       R"({"_wm_warn":{"code":"tool_input_malformed",)"
       R"("detail":"one or more tool_use blocks had unparseable input_json"},)"
       R"("content":[{"id":"t","input":{"_raw":"{\"a\":"},"name":"f","type":"tool_use"}],)"
       R"("model":"","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"text deltas without a start are left out",
       {ev::TextDelta{"lost", 0}},
       R"({"content":[{"text":"","type":"text"}],"model":"","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"an error item changes nothing",
       {ev::TextBlockStart{0}, ev::Error{"daemon_error", "x"}},
       R"({"content":[{"text":"","type":"text"}],"model":"","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_of(c.items), c.result) << c.name;
}

struct StructuredCase {
  const char* name;
  std::vector<std::string> texts;  // one text block each
  std::string structured;
};

// With a kind, structuredOutput holds the kind, the first balanced span as jsonText (or null),
// parseStatus "valid" only if that span parses, and the text blocks joined by line feeds. A "}"
// inside a string does not close the object. A balanced but invalid span such as {a:1} keeps its
// text with status invalid.
TEST(BuildJobResult, StructuredOutput) {
  const std::vector<StructuredCase> cases = {
      {"sentence then object with a brace inside a string",
       {R"(Here it is: {"a":"x}y","b":[1,2]} done)"},
       R"({"jsonText":"{\"a\":\"x}y\",\"b\":[1,2]}","kind":"plan","parseStatus":"valid",)"
       R"("rawDeliverableText":"Here it is: {\"a\":\"x}y\",\"b\":[1,2]} done","structured":true})"},
      {"the first opener wins",
       {R"(see [1] then {"a":1})"},
       R"({"jsonText":"[1]","kind":"plan","parseStatus":"valid",)"
       R"("rawDeliverableText":"see [1] then {\"a\":1}","structured":true})"},
      {"opener without closer",
       {R"(broken {"a":1)"},
       R"({"jsonText":null,"kind":"plan","parseStatus":"invalid",)"
       R"("rawDeliverableText":"broken {\"a\":1","structured":true})"},
      {"balanced but not JSON",
       {"{a:1}"},
       R"({"jsonText":"{a:1}","kind":"plan","parseStatus":"invalid",)"
       R"("rawDeliverableText":"{a:1}","structured":true})"},
      {"no JSON at all",
       {"plain words"},
       R"({"jsonText":null,"kind":"plan","parseStatus":"invalid",)"
       R"("rawDeliverableText":"plain words","structured":true})"},
      {"text blocks joined by a line feed, empty ones count",
       {"A", "", "B"},
       R"({"jsonText":null,"kind":"plan","parseStatus":"invalid",)"
       R"("rawDeliverableText":"A\n\nB","structured":true})"},
      {"no text block",
       {},
       R"({"jsonText":null,"kind":"plan","parseStatus":"invalid",)"
       R"("rawDeliverableText":"","structured":true})"},
  };
  for (const auto& c : cases) {
    // Two items per text, a start then a delta at the same index, so block i holds texts[i]; three
    // texts give six items.
    std::vector<StreamEvent> items(c.texts.size() * 2);
    for (uint32_t i = 0; i < c.texts.size(); ++i) {
      items[2 * i] = ev::TextBlockStart{i};
      items[2 * i + 1] = ev::TextDelta{c.texts[i], i};
    }
    auto result = parse_json(result_of(items, "plan"));
    ASSERT_TRUE(result) << c.name;
    ASSERT_TRUE(result->contains("structuredOutput")) << c.name;
    EXPECT_EQ(dump_json((*result)["structuredOutput"]), c.structured) << c.name;
  }
  // Without a kind, no structuredOutput key is written even when the text is valid JSON.
  EXPECT_EQ(result_of({ev::TextBlockStart{0}, ev::TextDelta{"{}", 0}}).find("structuredOutput"),
            std::string::npos)
      << "no kind, no structured output";
}

struct WarningCase {
  const char* name;
  bool malformed_tool_input;
  uint64_t failures;
  bool truncated;
  // The expected _wm_warn object as dumped text, or none when no warning should be written.
  std::optional<std::string> warning;
};

TEST(BuildJobResult, OneWarningAtMostAndTheUploadsWins) {
  // There is at most one warning slot. Any upload problem (failures > 0 or truncated) takes it
  // over the tool warning, and its code names truncation whenever truncated is set. So 1 failure
  // gives "retried", while 3 failures with truncation gives "replay_truncated". The detail always
  // reports both values.
  const std::vector<WarningCase> cases = {
      {"clean", false, 0, false, std::nullopt},
      {"malformed tool input", true, 0, false,
       R"({"code":"tool_input_malformed","detail":"one or more tool_use blocks had unparseable input_json"})"},
      {"upload retried", false, 1, false,
       R"({"code":"bridge_event_upload_retried","detail":"event upload failures=1, replay_truncated=false"})"},
      {"replay truncated", false, 0, true,
       R"({"code":"bridge_event_replay_truncated","detail":"event upload failures=0, replay_truncated=true"})"},
      {"upload warning replaces the tool warning", true, 3, true,
       R"({"code":"bridge_event_replay_truncated","detail":"event upload failures=3, replay_truncated=true"})"},
  };
  for (const auto& c : cases) {
    std::vector<StreamEvent> items;
    if (c.malformed_tool_input) {
      // A lone "{" never parses, which sets off the tool_input_malformed warning.
      items = {ev::ToolUseStart{"t", "f", 0}, ev::InputJsonDelta{"{", 0}};
    }
    auto result = parse_json(result_of(items, std::nullopt, c.failures, c.truncated));
    ASSERT_TRUE(result) << c.name;
    if (!c.warning) {
      EXPECT_FALSE(result->contains("_wm_warn")) << c.name;
    } else {
      ASSERT_TRUE(result->contains("_wm_warn")) << c.name;
      EXPECT_EQ(dump_json((*result)["_wm_warn"]), *c.warning) << c.name;
    }
  }
}

TEST(JobResultAccumulator, CountsTextDeltasInCharactersAndNotesTheFirstOnce) {
  uint64_t now = 5000;
  auto acc = fixed_clock_accumulator(&now);
  EXPECT_EQ(acc.start_ms(), 5000u);
  now = 5250;
  // update returns true only for the first text delta, even an empty one, which also fixes
  // first_text_ms at 5250.
  EXPECT_TRUE(acc.update(ev::TextDelta{"", 0})) << "an empty delta still counts";
  now = 9000;
  EXPECT_FALSE(acc.update(ev::TextDelta{"\xC3\xA9\xC3\xA9\xC3\xA9", 0}));  // three 2-byte letters
  EXPECT_FALSE(acc.update(ev::TextDelta{"ab", 1}));
  EXPECT_EQ(acc.text_delta_count(), 3u);
  // Deltas are counted across all block indices. The largest delta is measured in characters, so
  // the three two-byte letters count as 3, not 6.
  EXPECT_EQ(acc.largest_text_delta_chars(), 3u);
  EXPECT_EQ(acc.first_text_ms(), std::optional<uint64_t>(5250));
  // The elapsed time is first_text_ms minus the start taken while now was 5000: 5250 - 5000 = 250.
  // Moving the clock to 9000 later changes neither value.
  EXPECT_EQ(acc.first_text_elapsed_ms(), 250u);
}

struct ExtractCase {
  const char* text;
  std::optional<std::string> found;
};

TEST(ExtractFirstJson, Table) {
  // The scan commits to the first opener and does not retry from a later one: "{{}" leaves one
  // brace open and finds nothing. A quote inside a string is skipped after a backslash, so "a\"}b"
  // stays one string. Multi-byte letters around the span are passed over.
  const std::vector<ExtractCase> cases = {
      {"", std::nullopt},
      {"no brackets", std::nullopt},
      {R"(x {"a":{"b":[1,{"c":2}]}} y {"z":1})", R"({"a":{"b":[1,{"c":2}]}})"},
      // An opener inside quoted prose counts; here its strings never close.
      {R"(say "{" then {"k":"v"})", std::nullopt},
      {R"({"s":"a\"}b"})", R"({"s":"a\"}b"})"},
      {R"({"s":"a\\"})", R"({"s":"a\\"})"},  // an escaped backslash escapes nothing
      {R"([{"a":"]"}])", R"([{"a":"]"}])"},
      {"[1, {2} ]]", "[1, {2} ]"},  // braces inside an array are passed over
      {R"({"open":"never closed)", std::nullopt},
      {"{{}", std::nullopt},
      {"\xC3\xA9{\"\xC3\xA9\":1}\xC3\xA9", "{\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) {
    auto got = extract_first_json(c.text);
    // The found span is copied into a std::string so it can be compared with the expected
    // optional.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.found)
        << c.text;
  }
}

}  // namespace
}  // namespace wm
