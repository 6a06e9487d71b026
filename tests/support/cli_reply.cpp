/*
 * Turns the daemon's answers to CLI-provider requests into CliReply values that tests assert on.
 * call_cli sends the body with the transcript header added, then either reads one JSON response or
 * reads an event stream until the connection closes and strips its HTTP headers. whole_cli_reply
 * and streamed_cli_reply each collect, from their form of reply, the text blocks, tool names,
 * tool-use blocks, stop reason and whether the message ended.
 */
#include "support/cli_reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/sse.hpp"
#include "support/cli_env.hpp"

namespace wm::test {

using namespace std::chrono_literals;

std::string CliReply::text() const {
  std::string out;
  for (const auto& t : texts) out += t;
  return out;
}

void expect_model_blocks(const CliReply& r, const std::vector<std::string>& blocks, bool pty) {
  // With pty the whole text is compared as one string, the blocks joined by a blank line: {"a",
  // "b"} expects "a\n\nb". Otherwise the texts are compared block by block.
  if (pty) {
    std::string joined;
    for (const auto& b : blocks) joined += (joined.empty() ? "" : "\n\n") + b;
    EXPECT_EQ(r.text(), joined) << r.body;
  } else {
    EXPECT_EQ(r.texts, blocks) << r.body;
  }
}

Json cli_ask(const std::string& text, const Json& tools) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 400},
               {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  if (!tools.is_null()) body["tools"] = tools;
  return body;
}

CliReply whole_cli_reply(const RawResponse& res) {
  // A whole reply counts as ended; an unparsable body leaves only the status and the body filled
  // in.
  CliReply r{res.status, {}, {}, {}, "", res.body, true};
  auto reply = parse_json(res.body);
  if (!reply) return r;
  if (const std::string* stop = json_string(*reply, "stop_reason")) r.stop_reason = *stop;
  for (const auto& block : (*reply)["content"]) {
    if (block["type"] == "text") r.texts.push_back(block["text"]);
    if (block["type"] == "tool_use") {
      r.tools.push_back(block["name"]);
      r.uses.push_back(block);
    }
  }
  return r;
}

CliReply streamed_cli_reply(const RawResponse& res) {
  CliReply r{res.status, {}, {}, {}, "", res.body, false};
  SseParser parser;
  std::vector<SseEvent> events;
  if (!parser.feed(res.body, events)) return r;
  // Maps each stream block index to its slot in texts, so tool_use blocks at other indexes do not
  // shift the text slots; a delta for an index that had no start event opens a new slot.
  std::map<int, std::size_t> text_at;
  for (const auto& e : events) {
    auto data = parse_json(e.data);
    if (!data) continue;
    const Json& d = *data;
    if (e.event == "content_block_start" && d["content_block"]["type"] == "text") {
      text_at[d["index"].get<int>()] = r.texts.size();
      r.texts.emplace_back();
    } else if (e.event == "content_block_start" && d["content_block"]["type"] == "tool_use") {
      r.tools.push_back(d["content_block"]["name"]);
      r.uses.push_back(d["content_block"]);
    } else if (e.event == "content_block_delta" && d["delta"]["type"] == "text_delta") {
      const int index = d["index"].get<int>();
      if (!text_at.contains(index)) {
        text_at[index] = r.texts.size();
        r.texts.emplace_back();
      }
      r.texts[text_at[index]] += d["delta"]["text"].get<std::string>();
    } else if (e.event == "message_delta") {
      r.stop_reason = d["delta"]["stop_reason"];
    } else if (e.event == "message_stop") {
      r.ended = true;
    }
  }
  return r;
}

CliReply call_cli(unsigned short port, Json body, const std::string& key, bool stream,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  body["stream"] = stream;
  RawConnection c(port, 180s);
  RawRequest req = cli_messages_post(body, key);
  req.headers.push_back({"x-wm-include-transcript", "1"});
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  // A failed connection or send returns an empty CliReply.
  if (!c.connected() || !c.send(req.to_text(port))) return {};
  if (!stream) {
    auto res = c.read_response();
    return res ? whole_cli_reply(*res) : CliReply{};
  }
  const std::string sse = c.read_to_close();
  RawResponse res;
  // The status is only 200 or 0, read from the status line; the body is everything after the blank
  // line that ends the headers, or the whole text when there is none.
  res.status = sse.starts_with("HTTP/1.1 200") ? 200 : 0;
  const std::size_t head = sse.find("\r\n\r\n");
  res.body = head == std::string::npos ? sse : sse.substr(head + 4);
  return streamed_cli_reply(res);
}

}  // namespace wm::test
