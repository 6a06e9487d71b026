/*
 * Tests read_create_params, which turns a parsed JSON value into a CreateParams record or an exact
 * error string. Each row of one table runs through a single parameterized test: the input is
 * parsed with parse_json and read, then either the record, rendered by record_json, is compared as
 * parsed JSON, or the error text is compared exactly. Rows cover objects, arrays read by position,
 * missing fields, wrong types, which of several failures is reported, array lengths and top-level
 * shapes. Two further tests check that content and tools keep their JSON kinds and that values
 * built in code with signed integers read.
 */
#include "daemon/providers/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"

namespace wm {
namespace {

// The record as JSON with absent fields left out, so expectations read like
// the requests they come from.
Json record_json(const CreateParams& p) {
  Json j = Json::object();
  // Optional fields are written only when present, so an input null that reads as absent
  // (nulls_are_absent) leaves no key and compares equal to {"messages": []}.
  if (p.model) j["model"] = *p.model;
  if (p.max_tokens) j["max_tokens"] = *p.max_tokens;
  // The messages key is always written, even for an empty list, because every record that reads
  // has it; expectations therefore always include it.
  j["messages"] = Json::array();
  for (const auto& m : p.messages)
    j["messages"].push_back({{"role", m.role}, {"content", m.content}});
  if (p.system) j["system"] = *p.system;
  // The test is on the optional's presence, not its value, so a stream of false still appears, as
  // array_all_six expects "stream": false.
  if (p.stream) j["stream"] = *p.stream;
  // A present but empty tools array is kept as [], which is what empty_tools_stay_present checks
  // against an absent one.
  if (p.tools) j["tools"] = *p.tools;
  return j;
}

// One table row; name becomes the instantiated test's suffix, and ok decides whether expected
// holds record JSON or error text.
struct ReaderCase {
  const char* name;
  std::string input;
  std::string expected;  // the record as JSON (see record_json), or the error text
  bool ok;
};

// Ok and Err only fix the ok flag, so each table row reads by its kind.
ReaderCase Ok(const char* name, std::string in, std::string record) {
  return {name, std::move(in), std::move(record), true};
}
ReaderCase Err(const char* name, std::string in, std::string error) {
  return {name, std::move(in), std::move(error), false};
}

class ReadCreateParams : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReadCreateParams, GivesTheRecordOrTheExactError) {
  const ReaderCase& c = GetParam();
  // Every input must itself be valid JSON; a parse failure stops the case here, so each row
  // exercises the reader and not the parser.
  auto parsed = parse_json(c.input);
  ASSERT_TRUE(parsed) << parsed.error();
  auto got = read_create_params(*parsed);
  if (c.ok) {
    ASSERT_TRUE(got) << got.error();
    // The expectation is parsed rather than compared as text, so the spacing and line breaks of
    // the raw strings in the table do not matter.
    auto want = parse_json(c.expected);
    ASSERT_TRUE(want) << want.error();
    EXPECT_EQ(record_json(*got), *want) << dump_json(record_json(*got));
  } else {
    // The streamed message is evaluated only when the assertion fails, which is when got holds a
    // record, so dereferencing it here does not touch an error value.
    ASSERT_FALSE(got) << dump_json(record_json(*got));
    // The match is exact, including number formatting: max_tokens_1e15 expects
    // `1000000000000000.0` while max_tokens_1e16 expects `1e16`, and 2^64 in max_tokens_above_u64
    // no longer fits u64, so it is reported as floating point `1.8446744073709552e19`.
    EXPECT_EQ(got.error(), c.expected);
  }
}

// Positional arrays take fields in the order model, max_tokens, messages, system, stream, tools;
// five elements read with tools left absent, three fail on length, and seven fail as too many
// unless an earlier element already has a bad type. In repeated_key_keeps_the_last the reader sees
// only the last messages value, so the earlier 5 never errors.
const ReaderCase kCases[] = {
    // Objects that read.
    Ok("only_messages", R"({"messages": []})", R"({"messages": []})"),
    Ok("nulls_are_absent", R"({"model": null, "messages": [], "stream": null, "system": null,
        "max_tokens": null, "tools": null})",
       R"({"messages": []})"),
    Ok("every_field",
       R"({"model": "claude-x", "max_tokens": 1024, "system": "be brief", "stream": true,
           "messages": [{"role": "user", "content": "hi"},
                        {"role": "assistant", "content": [{"type": "text", "text": "yo"}]}],
           "tools": [{"name": "t", "input_schema": {}}, 5], "metadata": {"x": 1}})",
       R"({"model": "claude-x", "max_tokens": 1024, "system": "be brief", "stream": true,
           "messages": [{"role": "user", "content": "hi"},
                        {"role": "assistant", "content": [{"type": "text", "text": "yo"}]}],
           "tools": [{"name": "t", "input_schema": {}}, 5]})"),
    Ok("content_null_is_kept", R"({"messages": [{"role": "user", "content": null}]})",
       R"({"messages": [{"role": "user", "content": null}]})"),
    Ok("message_extra_keys_skipped",
       R"({"messages": [{"role": "user", "content": "a", "name": 5}]})",
       R"({"messages": [{"role": "user", "content": "a"}]})"),
    Ok("message_as_pair", R"({"messages": [["user", "hi"]]})",
       R"({"messages": [{"role": "user", "content": "hi"}]})"),
    Ok("any_role_text", R"({"messages": [{"role": "", "content": 1}]})",
       R"({"messages": [{"role": "", "content": 1}]})"),
    Ok("empty_tools_stay_present", R"({"tools": [], "messages": []})",
       R"({"tools": [], "messages": []})"),
    Ok("keys_differing_in_case_are_unknown", R"({"Model": 5, "MESSAGES": 1, "messages": []})",
       R"({"messages": []})"),
    Ok("largest_u64", R"({"max_tokens": 18446744073709551615, "messages": []})",
       R"({"max_tokens": 18446744073709551615, "messages": []})"),
    Ok("zero_tokens", R"({"max_tokens": 0, "messages": []})",
       R"({"max_tokens": 0, "messages": []})"),
    Ok("repeated_key_keeps_the_last", R"({"messages": 5, "messages": [["user", "x"]]})",
       R"({"messages": [{"role": "user", "content": "x"}]})"),

    // Arrays that read, by position.
    Ok("array_five_nulls_and_messages", R"([null, null, [], null, null])", R"({"messages": []})"),
    Ok("array_all_six", R"(["m", 5, [["user", "q"]], "s", false, [{"name": "t"}]])",
       R"({"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "q"}],
           "system": "s", "stream": false, "tools": [{"name": "t"}]})"),
    Ok("array_tools_null", R"(["m", null, [], null, true, null])",
       R"({"model": "m", "messages": [], "stream": true})"),

    // Missing fields.
    Err("missing_messages", R"({"model": "m"})", "missing field `messages`"),
    Err("empty_object", R"({})", "missing field `messages`"),
    Err("message_without_content", R"({"messages": [{"role": "user"}]})",
        "missing field `content`"),
    Err("message_without_role", R"({"messages": [{"content": "x"}]})", "missing field `role`"),
    Err("message_without_both_reports_role", R"({"messages": [{}]})", "missing field `role`"),

    // Wrong types, with the value described.
    Err("messages_null", R"({"messages": null})", "invalid type: null, expected a sequence"),
    Err("messages_map", R"({"messages": {"a": 1}})", "invalid type: map, expected a sequence"),
    Err("messages_string", R"({"messages": "hi"})",
        "invalid type: string \"hi\", expected a sequence"),
    Err("message_number", R"({"messages": [{"role": "user", "content": 1}, 3]})",
        "invalid type: integer `3`, expected struct CreateMessage"),
    Err("role_null", R"({"messages": [{"role": null, "content": "x"}]})",
        "invalid type: null, expected a string"),
    Err("role_type_before_missing_content", R"({"messages": [{"role": 5}]})",
        "invalid type: integer `5`, expected a string"),
    Err("pair_role_not_string", R"({"messages": [[7, "a"]]})",
        "invalid type: integer `7`, expected a string"),
    Err("max_tokens_float_one", R"({"max_tokens": 1.0, "messages": []})",
        "invalid type: floating point `1.0`, expected u64"),
    Err("max_tokens_float", R"({"max_tokens": 1.5, "messages": []})",
        "invalid type: floating point `1.5`, expected u64"),
    Err("max_tokens_negative", R"({"max_tokens": -1, "messages": []})",
        "invalid value: integer `-1`, expected u64"),
    Err("max_tokens_above_u64", R"({"max_tokens": 18446744073709551616, "messages": []})",
        "invalid type: floating point `1.8446744073709552e19`, expected u64"),
    Err("max_tokens_1e15", R"({"max_tokens": 1e15, "messages": []})",
        "invalid type: floating point `1000000000000000.0`, expected u64"),
    Err("max_tokens_1e16", R"({"max_tokens": 1e16, "messages": []})",
        "invalid type: floating point `1e16`, expected u64"),
    Err("max_tokens_fraction", R"({"max_tokens": 12345.678, "messages": []})",
        "invalid type: floating point `12345.678`, expected u64"),
    Err("max_tokens_micro", R"({"max_tokens": 0.000001, "messages": []})",
        "invalid type: floating point `1e-6`, expected u64"),
    Err("max_tokens_small", R"({"max_tokens": 0.00001, "messages": []})",
        "invalid type: floating point `0.00001`, expected u64"),
    Err("max_tokens_tiny", R"({"max_tokens": -2.5e-10, "messages": []})",
        "invalid type: floating point `-2.5e-10`, expected u64"),
    Err("max_tokens_string", R"({"max_tokens": "5", "messages": []})",
        "invalid type: string \"5\", expected u64"),
    Err("max_tokens_bool", R"({"max_tokens": true, "messages": []})",
        "invalid type: boolean `true`, expected u64"),
    Err("max_tokens_sequence", R"({"max_tokens": [], "messages": []})",
        "invalid type: sequence, expected u64"),
    Err("stream_string", R"({"stream": "yes", "messages": []})",
        "invalid type: string \"yes\", expected a boolean"),
    Err("stream_number", R"({"stream": 1, "messages": []})",
        "invalid type: integer `1`, expected a boolean"),
    Err("system_blocks", R"({"system": [{"type": "text", "text": "x"}], "messages": []})",
        "invalid type: sequence, expected a string"),
    Err("model_bool", R"({"model": false, "messages": []})",
        "invalid type: boolean `false`, expected a string"),
    Err("tools_map", R"({"tools": {}, "messages": []})", "invalid type: map, expected a sequence"),
    Err("string_escaped_in_text", R"({"max_tokens": "a\"b\\c\n\t\u0001é", "messages": []})",
        "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}é\", expected u64"),

    // The first failing key in byte order decides.
    Err("max_tokens_before_model", R"({"model": 5, "max_tokens": "x", "messages": []})",
        "invalid type: string \"x\", expected u64"),
    Err("messages_before_model", R"({"model": 5, "messages": null})",
        "invalid type: null, expected a sequence"),
    Err("bad_key_before_missing_messages", R"({"model": 5})",
        "invalid type: integer `5`, expected a string"),
    Err("stream_before_system", R"({"system": 1, "stream": "no", "messages": []})",
        "invalid type: string \"no\", expected a boolean"),
    Err("system_before_tools", R"({"tools": 5, "system": 1, "messages": []})",
        "invalid type: integer `1`, expected a string"),
    Err("first_bad_message_decides", R"({"messages": [[], {"role": 1}]})",
        "invalid length 0, expected struct CreateMessage with 2 elements"),

    // Lengths of arrays.
    Err("array_three", R"([null, null, []])",
        "invalid length 3, expected struct CreateParams with 6 elements"),
    Err("array_empty", R"([])", "invalid length 0, expected struct CreateParams with 6 elements"),
    Err("array_seven", R"([null, null, [], null, null, null, null])",
        "invalid length 7, expected fewer elements in array"),
    Err("array_bad_element_before_length", R"([5, null])",
        "invalid type: integer `5`, expected a string"),
    Err("array_bad_element_before_too_long", R"([null, null, [], 3, null, null, null])",
        "invalid type: integer `3`, expected a string"),
    Err("array_messages_null", R"([null, null, null, null, null])",
        "invalid type: null, expected a sequence"),
    Err("array_stream_string", R"([null, null, [], null, "no"])",
        "invalid type: string \"no\", expected a boolean"),
    Err("pair_empty", R"({"messages": [[]]})",
        "invalid length 0, expected struct CreateMessage with 2 elements"),
    Err("pair_one", R"({"messages": [["user"]]})",
        "invalid length 1, expected struct CreateMessage with 2 elements"),
    Err("pair_three", R"({"messages": [["user", "a", "b"]]})",
        "invalid length 3, expected fewer elements in array"),

    // Other shapes of the whole value.
    Err("top_null", "null", "invalid type: null, expected struct CreateParams"),
    Err("top_bool", "true", "invalid type: boolean `true`, expected struct CreateParams"),
    Err("top_number", "5", "invalid type: integer `5`, expected struct CreateParams"),
    Err("top_negative", "-7", "invalid type: integer `-7`, expected struct CreateParams"),
    Err("top_string", R"("x")", "invalid type: string \"x\", expected struct CreateParams"),
};

// The lambda names each instantiation after its row, so names must be unique and made only of
// letters, digits and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Table, ReadCreateParams, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Content and tools are kept as Json values rather than converted, so their number kinds and
// nested structure survive reading.
TEST(ReadCreateParamsValues, ContentAndToolsKeepTheirJsonKinds) {
  auto parsed = parse_json(
      R"({"messages": [{"role": "user", "content": [1, 2.5, -3, {"b": 1, "a": [true, null]}]}],
          "tools": [{"input_schema": {"type": "object"}, "name": "t"}]})");
  ASSERT_TRUE(parsed);
  auto got = read_create_params(*parsed);
  ASSERT_TRUE(got) << got.error();
  const Json& content = got->messages.at(0).content;
  // 1 reads as unsigned, 2.5 as float and -3 as signed integer; the reader must pass each kind
  // through as the parser produced it.
  EXPECT_TRUE(content[0].is_number_unsigned());
  EXPECT_TRUE(content[1].is_number_float());
  EXPECT_TRUE(content[2].is_number_integer());
  // The dump shows "a" before "b" although the input had "b" first, so objects come back out with
  // their keys sorted.
  EXPECT_EQ(dump_json(content), R"([1,2.5,-3,{"a":[true,null],"b":1}])");
  ASSERT_TRUE(got->tools);
  EXPECT_EQ(dump_json(got->tools->at(0)), R"({"input_schema":{"type":"object"},"name":"t"})");
}

TEST(ReadCreateParamsValues, AcceptsNonNegativeIntegersBuiltInCode) {
  // Values built in code hold small numbers as signed integers.
  Json built = {{"max_tokens", 64}, {"messages", Json::array()}};
  // The same reader must take a signed integer kind when it is non-negative, while
  // max_tokens_negative shows -1 is rejected as an invalid value.
  auto got = read_create_params(built);
  ASSERT_TRUE(got) << got.error();
  // The optional u64 is compared against 64u, so a present value of exactly 64 is required.
  EXPECT_EQ(got->max_tokens, 64u);
}

}  // namespace
}  // namespace wm
