/*
 * Parses JSON text into nlohmann values through a SAX handler that adds a nesting limit and
 * optional duplicate-key rejection, and turns reader failures into short messages. It serializes
 * values with its own compact writer, which escapes strings and repairs invalid UTF-8. It formats
 * doubles from their shortest round-trip digits. parse_impl drives LimitedSax, which runs its own
 * checks and then forwards each event to nlohmann's DOM builder. dump_into walks a value
 * recursively, and both double formatters start from shortest_digits and differ only in layout.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "base/utf8.hpp"

namespace wm {

namespace {

// Turns nlohmann's "[json.exception.parse_error.101] parse error at line 1,
// column 2: <what>" into "<what> at line 1 column 2"; messages without a
// position keep only their description.
std::string reader_error_text(const std::string& raw) {
  // The reader quotes the bytes it stopped at, which may be invalid UTF-8.
  const std::string what = utf8::lossy(raw);
  // Drops the bracketed exception tag and the space after it. If the tag has no closing "] ", the
  // text is left whole.
  std::string_view s = what;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  constexpr std::string_view kAt = "parse error at line ";
  if (s.substr(0, kAt.size()) == kAt) {
    std::string_view rest = s.substr(kAt.size());
    auto comma = rest.find(", column ");
    auto colon = rest.find(": ");
    if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
      std::string_view line = rest.substr(0, comma);
      std::string_view column = rest.substr(comma + 9, colon - comma - 9);
      std::string_view desc = rest.substr(colon + 2);
      std::string out(desc);
      out += " at line ";
      out += line;
      out += " column ";
      out += column;
      return out;
    }
  }
  constexpr std::string_view kPlain = "parse error: ";
  if (s.substr(0, kPlain.size()) == kPlain) s.remove_prefix(kPlain.size());
  return std::string(s);
}

// Builds the value through nlohmann's DOM builder, stopping before a
// container that would exceed the depth limit and at a repeated key. The
// nlohmann parser itself keeps its state on the heap, so an absurdly deep
// input ends here with an error instead of exhausting the stack.
template <class J>
class LimitedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The builder is made with exceptions off, so a reader error arrives through parse_error and a
  // false return instead of a throw.
  LimitedSax(J& root, JsonParseOptions opts) : dom_(root, false), opts_(opts) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  // The depth check runs before forwarding, so a container past the limit never reaches the
  // builder. Returning false makes sax_parse stop.
  bool start_object(std::size_t n) {
    if (!enter(true)) return false;
    return dom_.start_object(n);
  }
  // Keys are checked against the innermost level only, so the same key in two sibling or nested
  // objects is allowed. levels_ is non-empty here because a key only follows start_object.
  bool key(string_t& k) {
    if (opts_.reject_duplicate_keys) {
      auto& keys = levels_.back().keys;
      if (!keys.insert(k).second) {
        error_ = "duplicate key `" + k + "`";
        return false;
      }
    }
    return dom_.key(k);
  }
  // Pops the level pushed by enter, so levels_.size() always equals the current nesting depth.
  bool end_object() {
    levels_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter(false)) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    levels_.pop_back();
    return dom_.end_array();
  }
  // Only the first recorded message is kept, so an earlier depth or duplicate-key message is not
  // replaced by the reader's text.
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = reader_error_text(e.what());
    return dom_.parse_error(pos, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  struct Level {
    std::set<string_t, std::less<>> keys;
  };
  // Arrays get a Level too, with an unused key set, so that they count toward depth. With
  // max_depth 2, "[[[]]]" fails at the third bracket because 2 >= 2. With max_depth 0, any
  // container fails.
  bool enter(bool /*object*/) {
    if (static_cast<int>(levels_.size()) >= opts_.max_depth) {
      error_ = "nesting too deep";
      return false;
    }
    levels_.emplace_back();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  JsonParseOptions opts_;
  std::vector<Level> levels_;
  std::string error_;
};

template <class J>
Result<J> parse_impl(std::string_view text, JsonParseOptions opts) {
  J root;
  LimitedSax<J> sax(root, opts);
  bool ok = false;
  try {
    // strict=true makes trailing content after the first value an error, and ignore_comments=false
    // treats comments as errors.
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true,
                      false);
  } catch (const std::exception& e) {
    // Not expected with exceptions off in the builder; keep the boundary clean.
    return unexpected(reader_error_text(e.what()));
  }
  // The parse can fail with no message, for example when the builder alone returns false, so a
  // generic text stands in.
  if (!ok || !sax.error().empty()) {
    if (sax.error().empty()) return unexpected(std::string("invalid JSON"));
    return unexpected(sax.error());
  }
  return root;
}

void write_escaped(std::string& out, std::string_view s) {
  std::string fixed;
  if (!utf8::is_valid(s)) {
    fixed = utf8::lossy(s);
    s = fixed;
  }
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Writes without any whitespace, visiting object members in the container's own iteration order. A
// discarded value is written as null, and binary data as an array of byte values.
template <class J>
void dump_into(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      // Integers are written exactly; floats go through format_f64_json, so a non-finite float is
      // written as null.
      out += std::to_string(v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case value_t::number_float:
      out += format_f64_json(v.template get<double>());
      return;
    case value_t::string:
      write_escaped(out, v.template get_ref<const std::string&>());
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        dump_into(out, e);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_escaped(out, it.key());
        out += ':';
        dump_into(out, it.value());
      }
      out += '}';
      return;
    }
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
  }
}

// For example, 123.45 is digits "12345" with point 3.
struct Decimal {
  bool negative = false;
  std::string digits;  // shortest significant digits, no leading zeros
  int point = 0;       // value = 0.digits × 10^point
};

// Shortest round-trip digits of a finite, non-zero double.
Decimal shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point, hence exponent + 1. For 1e20 ("1e+20") this
  // gives digits "1" and point 21.
  d.point = exp + 1;
  return d;
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonParseOptions opts) {
  return parse_impl<Json>(text, opts);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, JsonParseOptions opts) {
  return parse_impl<OrderedJson>(text, opts);
}

std::string dump_json(const Json& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

std::string dump_json(const OrderedJson& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

// Returns null both for a missing key and for a non-object value, so callers need not check the
// type first.
const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

const std::string* json_string(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (m == nullptr || !m->is_string()) return nullptr;
  return &m->get_ref<const std::string&>();
}

std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<uint64_t> json_u64(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (m == nullptr) return std::nullopt;
  return json_u64(*m);
}

// A non-negative signed integer is accepted and a negative one gives nullopt. Floats give nullopt
// even when integral, such as 3.0.
std::optional<uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

// An unsigned value above INT64_MAX gives nullopt instead of wrapping.
std::optional<int64_t> json_i64(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    uint64_t v = m->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v);
    return std::nullopt;
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return std::nullopt;
}

// Any number is accepted. Integers are converted to double and may lose precision above 2^53.
std::optional<double> json_f64(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// Same layout rules as the ryu "pretty" writer: plain notation while the
// decimal point lies within 16 digits of the first digit (and the value is
// at least 1e-5), otherwise d.ddde±x with the shortest digits.
std::string format_f64_json(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Decimal d = shortest_digits(v);
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.point;  // position of the decimal point after the first digit run
  const int k = kk - len;  // value = digits × 10^k
  std::string out = d.negative ? "-" : "";
  // Integer-valued: 100 has digits "1", kk 3 and k 2, and becomes "100.0".
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (len > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Never uses an exponent, and integer values get no ".0". 1e20 becomes "1" followed by twenty
// zeros, 100 becomes "100", and 1e-7 becomes "0.0000001". Non-finite values are written as words
// instead of null.
std::string format_double_fixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Decimal d = shortest_digits(v);
  const int len = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
  } else if (d.point > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace wm
