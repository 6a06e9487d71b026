#pragma once
// A /v1/messages call to the built daemon and its reply read the way a
// client reads it, whole or streamed: its text blocks, its tool_use blocks,
// its stop reason, whether a stream ended with message_stop.
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "support/raw_http.hpp"

namespace wm::test {

struct CliReply {
  unsigned status = 0;
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  std::vector<Json> uses;  // the tool_use blocks, input aside
  std::string stop_reason;
  std::string body;
  bool ended = false;
  std::string text() const;
};

// One user message `text` to the model, offering `tools` when given.
Json cli_ask(const std::string& text, const Json& tools = Json());

CliReply whole_cli_reply(const RawResponse& res);
// Expects the model's blocks `blocks` as each runner gives them: the pty
// runner one text, the blocks joined by blank lines; stream-json each block
// apart.
void expect_model_blocks(const CliReply& r, const std::vector<std::string>& blocks, bool pty);
CliReply streamed_cli_reply(const RawResponse& res);

// `body` with "stream" set, pinned to the CLI provider on session key
// `key` (the transcript asked for too), plus `headers`.
CliReply call_cli(unsigned short port, Json body, const std::string& key, bool stream,
                  const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace wm::test
