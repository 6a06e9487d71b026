/*
 * Validates, repairs, decodes, encodes, counts, cuts and trims UTF-8. sequence_at is the strict
 * check: is_valid, lossy and decode_lossy_at use the length or bad-prefix size it reports.
 * decode_at reads only the bit patterns of lead bytes and trusts the rest. The counting, cutting
 * and trimming helpers find character boundaries by skipping continuation bytes (10xxxxxx).
 */
#include "base/utf8.hpp"

namespace wm::utf8 {

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; in
// that case `bad` is the length of the maximal subpart to replace (>= 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 80..C1 and F5 upward are never valid lead bytes (continuation, overlong or beyond U+10FFFF),
  // so they fall through to the bad case.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char t = b(i + k);
    // Only the second byte has the narrowed range. E0 80 fails at k=1 with bad 1, and E2 82 cut
    // off at the end gives bad 2, which is one U+FFFD for both bytes.
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Breaks at the lead byte of character n+1, so the continuation bytes of the nth character
      // are kept.
      if (n == 0) break;
      --n;
    }
    ++i;
  }
  return s.substr(0, i);
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  char32_t c = b(i);
  std::size_t len = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
  // Not valid UTF-8, or a sequence cut off at the end (callers promise valid
  // text, but must never be walked past the end): step over the byte.
  if (len == 0 || len > s.size() - i) {
    i += 1;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: for len 3, the mask is 0x7F >> 3 = 0x0F.
  char32_t r = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) r = (r << 6) | (b(i + k) & 0x3F);
  i += len;
  return r;
}

char32_t decode_lossy_at(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  // The strict check runs first, so an overlong or surrogate sequence that decode_at would accept
  // reads as U+FFFD instead.
  if (sequence_at(s, i, bad) == 0) {
    i += bad;
    return 0xFFFD;
  }
  return decode_at(s, i);
}

void append(std::string& out, char32_t c) {
  // Values past U+10FFFF and surrogates cannot be encoded, so they are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  char b[4];
  std::size_t n;
  if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    n = 4;
  }
  b[n - 1] = static_cast<char>(0x80 | (c & 0x3F));
  out.append(b, n);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_white_space(decode_at(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(decode_at(s, i)) || i != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

}  // namespace wm::utf8
