#pragma once
#include <string>

namespace wm {

// A random version-4 UUID, lower-case hyphenated text.
std::string new_uuid_v4();
// The same without hyphens (32 hex digits).
std::string new_uuid_v4_simple();

}  // namespace wm
