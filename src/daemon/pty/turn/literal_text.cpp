#include "daemon/pty/turn/literal_text.hpp"

#include <array>
#include <vector>

#include "base/utf8.hpp"

namespace wm::pty {

namespace {

struct CodeRange {
  char32_t from;
  char32_t to;
};

// The invisible characters the CLI drops besides the controls: soft hyphen,
// combining grapheme joiner, Arabic letter mark, Hangul fillers, Khmer
// inherent vowels, Mongolian selectors, zero-width and directional marks,
// bidi embeddings and overrides, word joiner, invisible operators and bidi
// isolates, Hangul filler, variation selectors, byte order mark, half-width
// filler, interlinear annotation, Brahmi number joiner, Egyptian format
// controls, Khitan filler, shorthand format controls, musical format
// controls, tags and supplementary variation selectors.
constexpr std::array<CodeRange, 20> kInvisible{{
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
    {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1107F, 0x1107F}, {0x13430, 0x1343F},
    {0x16FE4, 0x16FE4}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
}};

bool is_printable_ascii(unsigned char c) {
  return c >= 0x21 && c <= 0x7E;
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string escape_at(std::string_view text, std::string_view escaped) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' &&
        (i == 0 || !is_printable_ascii(static_cast<unsigned char>(text[i - 1])))) {
      out += escaped;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void append_json_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unit = [&out](char32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
  };
  if (c > 0xFFFF) {
    const char32_t v = c - 0x10000;
    unit(0xD800 + (v >> 10));
    unit(0xDC00 + (v & 0x3FF));
  } else {
    unit(c);
  }
}

// --- Pasted image paths -----------------------------------------------
// The CLI reads every line of a paste: it cuts the line at each single
// space followed by an optional quote and "/" (or a drive "X:\"). When that
// gives one piece, or several that all look like paths, it attaches every
// piece that, trimmed, unquoted and with its backslash escapes removed, is
// an absolute path ending in an image extension and names an image file.
// The helpers below follow those rules; whether the file exists is left
// out, so a line is escaped whenever it could attach one.

struct LinePiece {
  std::size_t start;
  std::size_t end;
};

// A single space the CLI cuts a pasted line at.
bool is_path_cut(std::string_view line, std::size_t i) {
  if (line[i] != ' ') return false;
  std::size_t j = i + 1;
  if (j < line.size() && is_quote(line[j])) ++j;
  if (j < line.size() && line[j] == '/') return true;
  return j + 2 < line.size() && is_ascii_letter(line[j]) && line[j + 1] == ':' &&
         line[j + 2] == '\\';
}

// The line's pieces that are not blank.
std::vector<LinePiece> path_pieces(std::string_view line) {
  std::vector<LinePiece> pieces;
  std::size_t start = 0;
  auto add = [&](std::size_t end) {
    if (!utf8::trim(line.substr(start, end - start)).empty()) pieces.push_back({start, end});
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (is_path_cut(line, i)) {
      add(i);
      start = i + 1;
    }
  }
  add(line.size());
  return pieces;
}

// A pair of matching quotes around the whole text removed.
std::string_view unquoted(std::string_view s) {
  if (!s.empty() && is_quote(s.front()) && s.back() == s.front()) {
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string_view();
  }
  return s;
}

// Backslash escapes removed: "\\" gives "\", "\x" gives "x".
std::string unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// The path the CLI reads a piece as.
std::string path_of(std::string_view piece) {
  return unescaped(unquoted(utf8::trim(piece)));
}

bool ends_with_image_extension(std::string_view s) {
  std::string lower;
  for (std::size_t i = s.size() > 5 ? s.size() - 5 : 0; i < s.size(); ++i) {
    char c = s[i];
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (lower.ends_with(ext)) return true;
  return false;
}

bool names_image(std::string_view piece) {
  return ends_with_image_extension(path_of(piece));
}

bool attaches_image(std::string_view piece) {
  const std::string path = path_of(piece);
  return path.starts_with('/') && ends_with_image_extension(path);
}

bool starts_like_windows_path(std::string_view s) {
  return s.starts_with("\\\\") ||
         (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '\\');
}

// A quoted path: the quote, "/dir/" or a Windows start, anything, the quote.
bool looks_like_quoted_path(std::string_view s) {
  if (s.size() < 2 || !is_quote(s.front()) || s.back() != s.front()) return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  if (starts_like_windows_path(inner)) return true;
  if (inner.size() < 3 || inner[0] != '/' || inner[1] == '/') return false;
  return inner.find('/', 1) != std::string_view::npos;
}

// An unquoted path: "/" and a first folder name (escapes allowed) ended by
// "/", or a Windows start.
bool looks_like_plain_path(std::string_view s) {
  if (starts_like_windows_path(s)) return true;
  if (s.empty() || s[0] != '/' || (s.size() > 1 && s[1] == '/')) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '/') return true;
    if (s[i] == ' ') return false;
    if (s[i] == '\\') {
      if (i + 1 == s.size()) return false;
      ++i;
    }
  }
  return false;
}

bool holds_unescaped_space(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] == ' ' && s[i - 1] != '\\') return true;
  return false;
}

bool looks_like_path(std::string_view piece) {
  const std::string_view s = utf8::trim(piece);
  return looks_like_quoted_path(s) ||
         (looks_like_plain_path(s) && (!holds_unescaped_space(s) || names_image(s)));
}

bool line_attaches_image(std::string_view line, const std::vector<LinePiece>& pieces) {
  auto text = [&](const LinePiece& p) { return line.substr(p.start, p.end - p.start); };
  if (pieces.size() > 1) {
    for (const auto& p : pieces)
      if (!looks_like_path(text(p))) return false;
  }
  for (const auto& p : pieces)
    if (attaches_image(text(p))) return true;
  return false;
}

std::size_t first_non_white(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!utf8::is_white_space(utf8::decode_at(text, i))) return at;
  }
  return text.size();
}

// One line kept as text. A lone path gets "\\" ("\" before a quote): the
// CLI removes one level of escapes, and "\/..." is no absolute path. Several
// pieces get "\" before the first, which then no longer looks like a path,
// so the CLI keeps the whole line; when the first starts with "\\" (which
// looks like a Windows path whatever comes before it), "\" goes before each
// later "/" or quote instead, which leaves one piece, starting "\\".
std::string literal_image_line(std::string line) {
  const auto pieces = path_pieces(line);
  if (!line_attaches_image(line, pieces)) return line;
  const std::size_t at = first_non_white(line);
  // Backslashes go in as a count of one character: g++ 12 at -O3 takes
  // the inlined insert of a C string for an overlapping copy (-Wrestrict).
  if (pieces.size() == 1) {
    line.insert(at, is_quote(line[at]) ? 1 : 2, '\\');
  } else if (line[at] != '\\') {
    line.insert(at, 1, '\\');
  } else {
    for (std::size_t k = pieces.size(); k-- > 1;) {
      const std::size_t start = pieces[k].start;
      if (line[start] == '/' || is_quote(line[start])) line.insert(start, 1, '\\');
    }
  }
  return line;
}

std::string literal_image_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    out += literal_image_line(std::string(text.substr(pos, end - pos)));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

// --- The prompt's start and end ---------------------------------------

bool is_exit_word(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kWords = {"exit", "quit", ":q",
                                                             ":q!",  ":wq",  ":wq!"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

// Whether the last character is a backslash.
bool ends_with_backslash(std::string_view text) {
  return !text.empty() && text.back() == '\\';
}

}  // namespace

bool clean_replaces_with_line_feed(char32_t c) {
  return c == 0x0B || c == 0x0C || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool clean_drops(char32_t c) {
  if (clean_replaces_with_line_feed(c)) return false;
  if (c < 0xA0) return (c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F;
  for (const auto& r : kInvisible)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

std::string clean_text(std::string_view text) {
  std::string lossy;
  if (!utf8::is_valid(text)) {
    lossy = utf8::lossy(text);
    text = lossy;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(text[i++]);
      continue;
    }
    const char32_t c = utf8::decode_at(text, i);
    if (c == '\r' && i < text.size() && text[i] == '\n') continue;  // CR LF: one line feed
    if (clean_replaces_with_line_feed(c)) {
      out.push_back('\n');
    } else if (!clean_drops(c)) {
      utf8::append(out, c);
    }
  }
  return out;
}

std::string literal_text(std::string_view text) {
  return escape_at(clean_text(text), "\\@");
}

std::string literal_json(std::string_view json) {
  const std::string at_escaped = escape_at(json, "\\u0040");
  if (!utf8::is_valid(at_escaped)) return at_escaped;
  std::string out;
  out.reserve(at_escaped.size());
  for (std::size_t i = 0; i < at_escaped.size();) {
    const char32_t c = utf8::decode_at(at_escaped, i);
    if (clean_drops(c) || clean_replaces_with_line_feed(c)) {
      append_json_escape(out, c);
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

std::string literal_prompt(std::string prompt) {
  if (!utf8::is_valid(prompt)) prompt = utf8::lossy(prompt);
  prompt = literal_image_lines(prompt);
  const std::size_t at = first_non_white(prompt);
  if (at < prompt.size()) {
    const char first = prompt[at];
    if (is_exit_word(utf8::trim(prompt)) || first == '!' || first == '/') prompt.insert(at, "\\");
  }
  if (ends_with_backslash(prompt)) prompt.push_back(' ');
  return prompt;
}

}  // namespace wm::pty
