/*
 * Reads a parsed JSON request into CreateParams, either from an object keyed by field name or from
 * a positional array, and builds the error text for the first value that does not fit.
 * read_create_params walks the fields in a fixed order and passes each one to read_field, which
 * calls the small optional readers or the message and tool list readers. The first error returns
 * at once. describe_json_value, with format_float and quote_string, renders the offending value
 * inside the "invalid type" messages.
 */
#include "daemon/providers/request_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"

namespace wm {

namespace {

// Shortest round-trip digits laid out the way clients of the Messages API
// know from its reader: plain decimals for moderate magnitudes ("1.0", "0.001",
// "1e15" as "1000000000000000.0"), exponent form beyond ("1e16",
// "1.8446744073709552e19", "1e-6").
std::string format_float(double v) {
  // A NaN is the only value unequal to itself; infinities keep their sign.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  // Zero is handled first so that negative zero keeps its sign and the digit layout below always
  // gets a nonzero mantissa.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific format without a precision gives the shortest round-trip digits, for example 1234.5
  // as "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  // The mantissa loses its point, so "1.2345" becomes the digit string "12345".
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  std::string_view exp_text = sci.substr(epos + 1);
  bool exp_negative = false;
  // The exponent sign is stripped by hand because std::from_chars does not accept a leading '+'.
  if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
    exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);
  }
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  const int length = static_cast<int>(digits.size());
  // Worked example: 1234.5 gives digits "12345" and exp 3, so kk is 4 and k is -1, and the second
  // branch prints "1234.5".
  const int kk = exp + 1;     // the decimal point sits after kk digits
  const int k = kk - length;  // exponent of the last digit
  // Whole numbers of up to 16 digits: 1e15 gives kk 16 and k 15, so "1" plus 15 zeros plus ".0";
  // 1e16 has kk 17 and takes the exponent form.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.8446744073709552e19 has 17 digits and kk 20, so it prints as the first digit, a point, the
    // other digits and "e19".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Characters shown as \u{..} in a quoted string: controls and the invisible
// format and combining characters, so the error text shows what was sent.
bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xad ||
         (c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff ||
         (c >= 0xe000 && c <= 0xf8ff) || c == 0xfffe || c == 0xffff;
}

std::string quote_string(std::string_view raw) {
  std::string owned;
  std::string_view s = raw;
  // Invalid UTF-8 is replaced through utf8::lossy before decoding, so the loop only walks
  // well-formed text.
  if (!utf8::is_valid(s)) {
    owned = utf8::lossy(s);
    s = owned;
  }
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8::decode_at(s, i);
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (needs_unicode_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

Result<std::optional<std::string>> read_opt_string(const Json& v) {
  // A null value reads the same as an absent key: the field stays unset.
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{v.get_ref<const std::string&>()};
  return unexpected(invalid_type(v, "a string"));
}

Result<std::optional<bool>> read_opt_bool(const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_boolean()) return std::optional<bool>{v.get<bool>()};
  return unexpected(invalid_type(v, "a boolean"));
}

Result<std::optional<uint64_t>> read_opt_u64(const Json& v) {
  if (v.is_null()) return std::optional<uint64_t>{};
  if (v.is_number_unsigned()) return std::optional<uint64_t>{v.get<uint64_t>()};
  if (v.is_number_integer()) {
    // Values built in code may hold non-negative numbers as signed.
    auto i = v.get<int64_t>();
    if (i >= 0) return std::optional<uint64_t>{static_cast<uint64_t>(i)};
    // For example -1 gives "invalid value: integer `-1`, expected u64".
    return unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  // Floats, strings and other kinds fail here, for example 1.5 gives "invalid type: floating point
  // `1.5`, expected u64".
  return unexpected(invalid_type(v, "u64"));
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The fields of CreateParams in declaration order, each read by its rule.
enum class Field { Model, MaxTokens, Messages, System, Stream, Tools };

// Returns nullopt on success or the error text. It writes only the member of `out` that belongs to
// `f`.
std::optional<std::string> read_field(Field f, const Json& v, CreateParams& out) {
  switch (f) {
    case Field::Model: {
      auto r = read_opt_string(v);
      if (!r) return r.error();
      out.model = std::move(*r);
      return std::nullopt;
    }
    case Field::MaxTokens: {
      auto r = read_opt_u64(v);
      if (!r) return r.error();
      out.max_tokens = *r;
      return std::nullopt;
    }
    case Field::Messages: {
      auto r = deserialize_message_list(v);
      if (!r) return r.error();
      out.messages = std::move(*r);
      return std::nullopt;
    }
    case Field::System: {
      auto r = read_opt_string(v);
      if (!r) return r.error();
      out.system = std::move(*r);
      return std::nullopt;
    }
    case Field::Stream: {
      auto r = read_opt_bool(v);
      if (!r) return r.error();
      out.stream = *r;
      return std::nullopt;
    }
    case Field::Tools: {
      auto r = deserialize_tool_list(v);
      if (!r) return r.error();
      out.tools = std::move(*r);
      return std::nullopt;
    }
  }
  // Every enumerator returns above, so this is reached only for a value outside the enum.
  std::abort();
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      return "null";
  }
  return "null";
}

Result<CreateParams> read_create_params(const Json& value) {
  CreateParams out;
  if (value.is_object()) {
    // A parsed object holds its keys in byte order; the known keys are met
    // in this order, and the first one that fails decides the error.
    static constexpr std::pair<std::string_view, Field> kKeys[] = {
        {"max_tokens", Field::MaxTokens}, {"messages", Field::Messages}, {"model", Field::Model},
        {"stream", Field::Stream},        {"system", Field::System},     {"tools", Field::Tools},
    };
    // Only "messages" is required; the other fields stay at their defaults when absent.
    bool saw_messages = false;
    for (const auto& [key, field] : kKeys) {
      const Json* v = member(value, key);
      if (!v) continue;
      if (field == Field::Messages) saw_messages = true;
      // An earlier key's error wins over a missing "messages": {"max_tokens": "x"} reports the
      // invalid type, not the missing field.
      if (auto err = read_field(field, *v, out)) return unexpected(std::move(*err));
    }
    if (!saw_messages) return unexpected(missing_field("messages"));
    return out;
  }
  if (value.is_array()) {
    // The array order differs from the object's key order: model comes first, as in the
    // CreateParams declaration.
    static constexpr Field kOrder[] = {Field::Model,  Field::MaxTokens, Field::Messages,
                                       Field::System, Field::Stream,    Field::Tools};
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < std::size(kOrder); ++i) {
      // A 5-element array reads all five fields and leaves tools unset. A 3-element array reads
      // three fields, then stops at system with "invalid length 3, expected struct CreateParams
      // with 6 elements".
      if (i >= n) {
        if (kOrder[i] == Field::Tools) break;  // the only element that may be left out
        return unexpected(invalid_length(n, "struct CreateParams with 6 elements"));
      }
      if (auto err = read_field(kOrder[i], value[i], out)) return unexpected(std::move(*err));
    }
    // Too many elements are checked only after all six are read, so a bad element in the first six
    // reports its own error instead.
    if (n > std::size(kOrder)) return unexpected(invalid_length(n, "fewer elements in array"));
    return out;
  }
  return unexpected(invalid_type(value, "struct CreateParams"));
}

Result<std::vector<CreateMessage>> deserialize_message_list(const Json& value) {
  // Each element goes through visit_create_message, and the first failure ends the list.
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::vector<CreateMessage> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto m = visit_create_message(element);
    if (!m) return unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

Result<CreateMessage> visit_create_message(const Json& value) {
  if (value.is_object()) {
    // "content" sorts first but accepts any value, so only "role" can fail.
    const Json* content = member(value, "content");
    const Json* role = member(value, "role");
    // A role of the wrong type is reported before any missing field, and a missing role before a
    // missing content, so {} gives "missing field `role`".
    if (role && !role->is_string()) return unexpected(invalid_type(*role, "a string"));
    if (!role) return unexpected(missing_field("role"));
    if (!content) return unexpected(missing_field("content"));
    // The content is kept as whatever JSON value was sent.
    return CreateMessage{role->get<std::string>(), *content};
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    // An empty array fails on its length, but a one-element array fails first on its element's
    // type and only then on its length.
    if (n == 0) return unexpected(invalid_length(0, "struct CreateMessage with 2 elements"));
    if (!value[0].is_string()) return unexpected(invalid_type(value[0], "a string"));
    if (n == 1) return unexpected(invalid_length(1, "struct CreateMessage with 2 elements"));
    if (n > 2) return unexpected(invalid_length(n, "fewer elements in array"));
    return CreateMessage{value[0].get<std::string>(), value[1]};
  }
  return unexpected(invalid_type(value, "struct CreateMessage"));
}

Result<std::optional<std::vector<Json>>> deserialize_tool_list(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<Json>>{};
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  // The tool elements are copied unchecked; any JSON value is accepted.
  std::vector<Json> tools(value.begin(), value.end());
  return std::optional<std::vector<Json>>{std::move(tools)};
}

}  // namespace wm
