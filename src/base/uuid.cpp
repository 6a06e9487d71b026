/*
 * Draws a random UUID with libuuid and formats it as 36 lower-case characters, or as 32 with the
 * four hyphens removed.
 */
#include "base/uuid.hpp"

#include <uuid/uuid.h>

namespace wm {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string new_uuid_v4_simple() {
  std::string s = new_uuid_v4();
  std::string out;
  out.reserve(32);
  for (char c : s)
    if (c != '-') out += c;
  return out;
}

}  // namespace wm
