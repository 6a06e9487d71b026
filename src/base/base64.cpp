/*
 * Decodes strict Base64 by mapping each character through a 256-entry table and folding every four
 * characters into a 24-bit value that yields up to three bytes; padding is honoured only in the
 * final group.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace wm::base64 {

namespace {

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // Bytes outside the alphabet stay at -1, so "=" outside the final group's padded slots, or any
  // other stray byte, fails the lookup below.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  // Empty input passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      // A lone "=" in the third slot leaves pad at 0 and fails the lookup.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t acc = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int8_t v = kTable[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    // Bits below the last whole byte must be zero (canonical form).
    if (pad == 2 && (acc & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (acc & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((acc >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

}  // namespace wm::base64
