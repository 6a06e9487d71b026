#pragma once
// UTF-8 text helpers. std::string holds UTF-8 everywhere in the program.
#include <cstddef>
#include <string>
#include <string_view>

namespace wm::utf8 {

bool is_valid(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view s);
// Number of Unicode scalar values (s must be valid UTF-8).
std::size_t char_count(std::string_view s);
// The first `n` characters (whole characters only).
std::string_view take_chars(std::string_view s, std::size_t n);
// Largest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
// Trims Unicode White_Space at both ends / the start / the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_white_space(char32_t c);
// Decodes the character at s[i] (valid UTF-8), advancing i.
char32_t decode_at(std::string_view s, std::size_t& i);
// Decodes the character at s[i], advancing i; an ill-formed sequence reads
// as one U+FFFD for its maximal invalid subpart, as `lossy` reads it.
char32_t decode_lossy_at(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t c);

}  // namespace wm::utf8
