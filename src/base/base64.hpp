#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/").
#include <optional>
#include <string>
#include <string_view>

namespace wm::base64 {

// Strict decoding: "=" padding required and canonical, no trailing bits, no
// white space or any other byte outside the alphabet. None on any fault.
std::optional<std::string> decode(std::string_view text);

}  // namespace wm::base64
