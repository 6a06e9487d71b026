#pragma once
// Reading the text out of an Anthropic-style content array. Shared by the
// OpenAI request mapping and the HTTP API, so both see the same texts.
#include <optional>
#include <string>

#include "base/json.hpp"

namespace wm {

// The `text` of the next {"type":"text","text":string} element, skipping
// every other element, and advances `it` past it; nullopt at the end.
std::optional<std::string> next_text_block(Json::const_iterator& it, Json::const_iterator end);

}  // namespace wm
