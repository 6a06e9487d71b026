/*
 * Tests the JSON helpers. format_f64_json writes the shortest digits that read back exactly, in a
 * JSON layout, and format_double_fixed writes the same digits without an exponent. parse_json and
 * parse_ordered_json return a Result whose error string replaces exceptions; the cases check the
 * nesting limit, optional rejection of duplicate keys, positions in messages and valid UTF-8 in
 * messages. Typed accessors yield nullopt or nullptr for missing keys or wrong kinds. dump_json
 * writes compact, escaped text with invalid UTF-8 replaced.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wm {
namespace {

// json is the expected format_f64_json output and fixed the expected format_double_fixed output;
// nullptr skips the fixed check for huge or tiny values.
struct F64Case {
  double value;
  const char* json;
  const char* fixed;
};

TEST(FormatF64, ShortestDigitsAndLayout) {
  // The JSON form stays plain for 1e-5 up to 1e15 and adds ".0" to whole numbers, so 1e15 becomes
  // "1000000000000000.0". From 1e16 up and from 1e-6 down it switches to exponents with no plus
  // sign or padding, such as "1e16" and "1.5e-6". The fixed form is always plain and drops ".0",
  // so 3.0 becomes "3".
  const F64Case cases[] = {
      {0.1, "0.1", "0.1"},
      {3.0, "3.0", "3"},
      {2.0, "2.0", "2"},
      {1.5, "1.5", "1.5"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {-2.25, "-2.25", "-2.25"},
      {0.3, "0.3", "0.3"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e-5, "0.00001", "0.00001"},
      {2.5e-5, "0.000025", "0.000025"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-6, "1.5e-6", "0.0000015"},
      {1e-7, "1e-7", "0.0000001"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1234567890123456.0, "1234567890123456.0", "1234567890123456"},
      {1e16, "1e16", "10000000000000000"},
      {12345678901234567.0, "1.2345678901234568e16", "12345678901234568"},
      {123456789012345680000.0, "1.2345678901234568e20", "123456789012345680000"},
      {1e21, "1e21", "1000000000000000000000"},
      {1.5e300, "1.5e300", nullptr},
      {5e-324, "5e-324", nullptr},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", nullptr},
      {0.0012345, "0.0012345", "0.0012345"},
      {123.456, "123.456", "123.456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64_json(c.value), c.json) << c.json;
    if (c.fixed != nullptr) {
      EXPECT_EQ(format_double_fixed(c.value), c.fixed) << c.fixed;
    }
    // Both forms read back as the same double.
    EXPECT_EQ(std::strtod(format_f64_json(c.value).c_str(), nullptr), c.value) << c.json;
    EXPECT_EQ(std::strtod(format_double_fixed(c.value).c_str(), nullptr), c.value) << c.json;
  }
}

// JSON has no literal for infinity or NaN, so both become "null". The fixed form keeps the sign of
// infinity and writes "NaN".
TEST(FormatF64, NonFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(format_f64_json(inf), "null");
  EXPECT_EQ(format_f64_json(nan), "null");
  EXPECT_EQ(format_double_fixed(inf), "inf");
  EXPECT_EQ(format_double_fixed(-inf), "-inf");
  EXPECT_EQ(format_double_fixed(nan), "NaN");
}

TEST(ParseJson, NestingLimit) {
  struct Case {
    int depth;
    bool ok;
  };
  // The limit is 128 levels, counted the same way for arrays and objects. For depth 2 the objects
  // case builds {"a":{"a":1}}.
  for (auto c : {Case{1, true}, Case{128, true}, Case{129, false}}) {
    std::string arrays = std::string(c.depth, '[') + std::string(c.depth, ']');
    EXPECT_EQ(parse_json(arrays).has_value(), c.ok) << c.depth;
    std::string objects;
    for (int i = 0; i < c.depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(c.depth, '}');
    auto r = parse_json(objects);
    EXPECT_EQ(r.has_value(), c.ok) << c.depth;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "nesting too deep");
    }
  }
}

std::string deep_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  return s;
}

TEST(ParseJson, HugeNestingIsACleanError) {
  // Unbalanced and absurdly deep: must end with an error, not a crash.
  for (const std::string& text : {std::string(1000000, '['), deep_objects(300000),
                                  std::string(500000, '[') + std::string(500000, ']')}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nesting too deep");
    EXPECT_FALSE(parse_ordered_json(text));
  }
  // A custom limit is honoured.
  EXPECT_FALSE(parse_json("[[[1]]]", {.max_depth = 2}));
  EXPECT_TRUE(parse_json("[[1]]", {.max_depth = 2}));
}

TEST(ParseJson, DuplicateKeys) {
  // In strict mode the error names the repeated key in backticks, and the check applies inside
  // nested objects and in the ordered parser.
  const JsonParseOptions strict{.reject_duplicate_keys = true};
  auto dup = parse_json(R"({"a":1,"b":2,"a":3})", strict);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate key `a`");
  auto nested = parse_ordered_json(R"({"x":{"k":1,"k":2}})", strict);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate key `k`");
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_json(R"({"x":{"k":1},"y":{"k":2},"z":[{"k":1},{"k":2}]})", strict));
  // Without the option the last one wins.
  auto loose = parse_json(R"({"a":1,"a":3})");
  ASSERT_TRUE(loose);
  EXPECT_EQ((*loose)["a"], 3);
}

TEST(ParseJson, ErrorsCarryPosition) {
  struct Case {
    const char* text;
    const char* suffix;
  };
  // Lines and columns count from 1. In {"a":} the error points at column 6, the '}' where a value
  // was expected. In "1 2" it points at column 3, the trailing value.
  const Case cases[] = {
      {"abc", " at line 1 column 1"},    {"{\"a\":}", " at line 1 column 6"},
      {"[1,\n2", " at line 2 column 2"}, {"", " at line 1 column 1"},
      {"1 2", " at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string& e = r.error();
    ASSERT_GE(e.size(), std::strlen(c.suffix)) << e;
    EXPECT_EQ(e.substr(e.size() - std::strlen(c.suffix)), c.suffix) << c.text << " -> " << e;
    // Messages must not carry the underlying library's exception prefix.
    EXPECT_EQ(e.find("[json.exception"), std::string::npos) << e;
  }
}

TEST(ParseJson, RejectsInvalidInputWithoutThrowing) {
  // Each input must produce a non-empty error without throwing. The inputs include a number beyond
  // double range, a trailing comma, single quotes and a lone surrogate escape.
  for (const char* text :
       {"\"\xff\"", "1e400", "[1,]", "{\"a\" 1}", "nul", "\"\\ud800\"", "[1] x", "{'a':1}"}) {
    auto r = parse_json(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(ParseJson, ErrorTextIsValidUtf8) {
  auto r = parse_json("\"ab\xc3\"");
  ASSERT_FALSE(r);
  // dump() is expected not to throw, which holds only if the error message for the bad bytes is
  // itself valid UTF-8.
  Json wrapped = {{"error", r.error()}};
  EXPECT_NO_THROW((void)wrapped.dump());
}

TEST(ParseJson, NumberKinds) {
  auto r = parse_json(
      R"({"u":18446744073709551615,"neg":-5,"f":2.5,"e":1e3,"whole":1.0,"s":"3","b":true,)"
      R"("big":9223372036854775808,"n":null})");
  ASSERT_TRUE(r);
  const Json& j = *r;
  // json_u64 accepts non-negative integers up to 18446744073709551615. json_i64 rejects that value
  // and 9223372036854775808, one past its maximum. Floats, even 1.0, as well as strings, booleans,
  // null and missing keys yield nullopt from both.
  EXPECT_EQ(json_u64(j, "u"), 18446744073709551615ull);
  EXPECT_EQ(json_i64(j, "u"), std::nullopt);
  EXPECT_EQ(json_u64(j, "neg"), std::nullopt);
  EXPECT_EQ(json_i64(j, "neg"), -5);
  EXPECT_EQ(json_i64(j, "big"), std::nullopt);
  for (const char* key : {"f", "e", "whole", "s", "b", "n", "missing"}) {
    EXPECT_EQ(json_u64(j, key), std::nullopt) << key;
    EXPECT_EQ(json_i64(j, key), std::nullopt) << key;
  }
  // json_f64 also accepts integers, as with -5, but not strings.
  EXPECT_EQ(json_f64(j, "f"), 2.5);
  EXPECT_EQ(json_f64(j, "e"), 1000.0);
  EXPECT_EQ(json_f64(j, "neg"), -5.0);
  EXPECT_EQ(json_f64(j, "s"), std::nullopt);
  EXPECT_EQ(json_bool(j, "b"), true);
  EXPECT_EQ(json_bool(j, "n"), std::nullopt);
  ASSERT_NE(json_string(j, "s"), nullptr);
  EXPECT_EQ(*json_string(j, "s"), "3");
  EXPECT_EQ(json_string(j, "u"), nullptr);
  // json_member finds a null member, while the typed accessors report nothing for it.
  EXPECT_NE(json_member(j, "n"), nullptr);
  // Non-objects yield nothing.
  for (const Json& v : {Json::array({1}), Json("x"), Json(nullptr), Json(3)}) {
    EXPECT_EQ(json_member(v, "a"), nullptr);
    EXPECT_EQ(json_u64(v, "a"), std::nullopt);
  }
}

TEST(DumpJson, CompactEscapedAndSorted) {
  Json j = {{"b", 1},
            {"a", "x\"y\\z\n\t\x01\x1f/\x7f"},
            {"c", Json::array({true, nullptr, -3, 0.5, 3.0, 1e-7})},
            {"d", Json::object()}};
  EXPECT_EQ(dump_json(j),
            "{\"a\":\"x\\\"y\\\\z\\n\\t\\u0001\\u001f/\x7f\",\"b\":1,"
            "\"c\":[true,null,-3,0.5,3.0,1e-7],\"d\":{}}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = "é";
  // OrderedJson keeps insertion order and leaves non-ASCII text unescaped.
  EXPECT_EQ(dump_json(o), "{\"z\":1,\"a\":\"é\"}");
}

TEST(DumpJson, InvalidUtf8IsReplaced) {
  Json j = {{"k\xff", std::string("a\xc3(b\xed\xa0\x80")}};
  // Invalid sequences in both the key and the value are replaced instead of causing an error.
  EXPECT_EQ(dump_json(j),
            "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(DumpJson, NonFiniteIsNull) {
  Json j = Json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(dump_json(j), "[null,null]");
}

TEST(DumpJson, RoundTrip) {
  const char* text = R"({"a":[1,-2,3.25,"\u00e9\ud83d\ude00",{"b":null}],"c":false})";
  auto r = parse_json(text);
  ASSERT_TRUE(r);
  auto again = parse_json(dump_json(*r));
  ASSERT_TRUE(again);
  // The two parses are compared as values, so the dumped text need not reproduce the input's
  // escapes.
  EXPECT_EQ(*r, *again);
}

}  // namespace
}  // namespace wm
