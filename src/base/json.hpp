#pragma once
// JSON helpers over nlohmann::json. Outside input is parsed without
// exceptions and with a nesting limit; numbers are read only after their kind
// is checked; dumps replace invalid UTF-8 instead of throwing.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wm {

using Json = nlohmann::json;                 // keys in byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

inline constexpr int kJsonMaxDepth = 128;

struct JsonParseOptions {
  int max_depth = kJsonMaxDepth;
  bool reject_duplicate_keys = false;  // nlohmann silently keeps the last one
};

// Parses one JSON text. Errors: a short description ("nesting too deep",
// "duplicate key `k`", or the parser's message).
Result<Json> parse_json(std::string_view text, JsonParseOptions opts = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonParseOptions opts = {});

// Compact dump; invalid UTF-8 in strings is replaced with U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// Kind-checked accessors: nullptr / nullopt when the member is missing or of
// another kind. `obj` may be any value; a non-object yields nothing.
const Json* json_member(const Json& obj, std::string_view key);
const std::string* json_string(const Json& obj, std::string_view key);
std::optional<bool> json_bool(const Json& obj, std::string_view key);
// Integers only when the JSON number is an integer (no 2.5, no 1e3 floats).
std::optional<uint64_t> json_u64(const Json& obj, std::string_view key);
std::optional<uint64_t> json_u64(const Json& value);
std::optional<int64_t> json_i64(const Json& obj, std::string_view key);
// Any JSON number as a double.
std::optional<double> json_f64(const Json& obj, std::string_view key);

// The one number formatter. How a double is written in this program's JSON
// files and bodies: shortest digits that read back as the same value;
// integral values keep ".0" ("3.0"); exponent form only for very small or
// large magnitudes ("1e-7", "1e+21" style is normalised to "1e21").
// Non-finite values have no JSON form: callers must not pass them (written
// as "null").
std::string format_f64_json(double v);
// Fixed notation (never an exponent), shortest digits that round-trip.
std::string format_double_fixed(double v);

}  // namespace wm
