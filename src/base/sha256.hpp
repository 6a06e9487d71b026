#pragma once
// SHA-256 digests.
#include <string>
#include <string_view>

namespace wm {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace wm
