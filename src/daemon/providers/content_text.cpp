/*
 * Steps through a content array, pulling out its text elements one at a time.
 */
#include "daemon/providers/content_text.hpp"

namespace wm {

std::optional<std::string> next_text_block(Json::const_iterator& it, Json::const_iterator end) {
  while (it != end) {
    const Json& v = *it;
    // The iterator moves past each element before it is checked, so a call that returns resumes
    // after that element.
    ++it;
    const std::string* type = json_string(v, "type");
    if (type == nullptr || *type != "text") continue;
    if (const std::string* text = json_string(v, "text")) return *text;
  }
  return std::nullopt;
}

}  // namespace wm
