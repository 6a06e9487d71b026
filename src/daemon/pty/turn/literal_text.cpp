#include "daemon/pty/turn/literal_text.hpp"

#include <array>

#include "base/utf8.hpp"

namespace wm::pty {

namespace {

bool is_printable_ascii(unsigned char c) {
  return c >= 0x21 && c <= 0x7E;
}

// Unicode's Default_Ignorable_Code_Point: what the CLI drops as invisible
// is among these.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool is_blank(char32_t c) {
  return utf8::is_white_space(c) || is_invisible(c);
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

// The text as the CLI compares it: invisible characters gone, white space
// trimmed.
std::string visible_core(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::decode_at(text, i);
    if (!is_invisible(c)) utf8::append(out, c);
  }
  return std::string(utf8::trim(out));
}

bool is_exit_word(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kWords = {"exit", "quit", ":q",
                                                             ":q!",  ":wq",  ":wq!"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool ends_like_image_name(std::string_view s) {
  if (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  std::string lower;
  for (std::size_t i = s.size() > 5 ? s.size() - 5 : 0; i < s.size(); ++i) {
    char c = s[i];
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// More than one path: white space followed by "/" or a quote.
bool holds_several_paths(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if ((s[i] == ' ' || s[i] == '\t' || s[i] == '\n') &&
        (s[i + 1] == '/' || s[i + 1] == '"' || s[i + 1] == '\''))
      return true;
  return false;
}

// Where the first visible character starts.
std::size_t first_visible(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!is_blank(utf8::decode_at(text, i))) return at;
  }
  return text.size();
}

// Whether the last character that is not invisible is a backslash.
bool ends_with_backslash(std::string_view text) {
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::decode_at(text, i);
    if (!is_invisible(c)) last = c;
  }
  return last == U'\\';
}

}  // namespace

std::string literal_text(std::string_view text) {
  return escape_at(text, "\\@");
}

std::string literal_json(std::string_view json) {
  return escape_at(json, "\\u0040");
}

std::string literal_prompt_edges(std::string prompt) {
  if (!utf8::is_valid(prompt)) return prompt;
  const std::size_t at = first_visible(prompt);
  if (at < prompt.size()) {
    const std::string core = visible_core(prompt);
    const char first = prompt[at];
    std::string_view escape;
    if (is_exit_word(core) || first == '!') {
      escape = "\\";
    } else if (first == '/') {
      escape = ends_like_image_name(core) && !holds_several_paths(core) ? "\\\\" : "\\";
    } else if ((first == '"' || first == '\'') && ends_like_image_name(core)) {
      escape = "\\";
    }
    prompt.insert(at, escape);
  }
  if (ends_with_backslash(prompt)) prompt.push_back(' ');
  return prompt;
}

}  // namespace wm::pty
