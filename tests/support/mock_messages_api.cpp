#include "support/mock_messages_api.hpp"

#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace wm::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string sse(const char* name, const Json& data) {
  // One event block: its name, its JSON as the data field, then the blank line that ends it.
  return fmt::format("event: {}\ndata: {}\n\n", name, dump_json(data));
}

// "The answer is 42." -> "The ", "answer ", "is ", "42.", as the API streams.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The space stays with the word before it, so joining the pieces gives back the text; "a  b"
  // gives "a ", " ", "b".
  while (start < text.size()) {
    std::size_t sp = text.find(' ', start);
    std::size_t end = sp == std::string::npos ? text.size() : sp + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// `text` in pieces of `chars` code points (the last one shorter).
std::vector<std::string> split_pieces(const std::string& text, std::size_t chars) {
  std::vector<std::string> out;
  std::size_t start = 0, count = 0;
  // Counts code points by their lead bytes, so a multi-byte character never splits. E.g. "héllo"
  // with 2 gives "hé", "ll", "o"; the pass at i == size flushes the last piece.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool lead = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (count == chars || (i == text.size() && i > start)) {
      out.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  return out;
}

// Text blocks are joined with newlines and other blocks skipped; content that is neither string
// nor array gives empty text.
std::string message_text(const Json& message) {
  const Json* content = json_member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (!content->is_array()) return out;
  for (const auto& block : *content) {
    const std::string* type = json_string(block, "type");
    const std::string* text = json_string(block, "text");
    if (type && *type == "text" && text) {
      if (!out.empty()) out += "\n";
      out += *text;
    }
  }
  return out;
}

// tool_use_ids of the tool results in a message.
std::vector<std::string> tool_results(const Json& message) {
  std::vector<std::string> ids;
  const Json* content = json_member(message, "content");
  if (!content || !content->is_array()) return ids;
  for (const auto& block : *content) {
    const std::string* type = json_string(block, "type");
    const std::string* id = json_string(block, "tool_use_id");
    if (type && *type == "tool_result" && id) ids.push_back(*id);
  }
  return ids;
}

bool offers_tool(const Json& body, const std::string& name) {
  // Only the request's top-level tools list, matched by exact name.
  const Json* tools = json_member(body, "tools");
  if (!tools || !tools->is_array()) return false;
  for (const auto& t : *tools) {
    const std::string* n = json_string(t, "name");
    if (n && *n == name) return true;
  }
  return false;
}

// The `mcp__bw__<name>` words of a text.
std::vector<std::string> mcp_names(std::string_view text) {
  static constexpr std::string_view kPrefix = "mcp__bw__";
  std::vector<std::string> out;
  // Each name runs from the prefix through letters, digits, '_' and '-'; the search resumes after
  // it.
  for (auto at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at)) {
    auto end = at + kPrefix.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '_' || text[end] == '-'))
      ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The type the API gives an error of that status.
std::string_view error_type(unsigned status) {
  // Unlisted statuses give api_error from 500 up and invalid_request_error below: 400 gives
  // invalid_request_error, 503 api_error.
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

}  // namespace

std::set<std::string> offered_mcp_tools(const Json& body) {
  std::set<std::string> offered;
  // Reads a text in paragraphs split by blank lines: one saying "no longer available" withdraws
  // the names it holds, any other mentioning "available" adds them, the rest are ignored. Messages
  // are read in order, so a later withdrawal removes an earlier offer and a later offer restores
  // it.
  auto read = [&](std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
      auto end = text.find("\n\n", start);
      if (end == std::string_view::npos) end = text.size();
      const auto paragraph = text.substr(start, end - start);
      // After the last paragraph `start` passes the end, which stops the loop.
      start = end + 2;
      const bool gone = paragraph.find("no longer available") != std::string_view::npos;
      if (!gone && paragraph.find("available") == std::string_view::npos) continue;
      for (auto& name : mcp_names(paragraph)) {
        if (gone) {
          offered.erase(name);
        } else {
          offered.insert(std::move(name));
        }
      }
    }
  };
  const Json* messages = json_member(body, "messages");
  if (!messages || !messages->is_array()) return offered;
  for (const auto& message : *messages) {
    const Json* content = json_member(message, "content");
    if (!content) continue;
    // A string content is read as one text; since it is not an array, the next check moves on.
    if (content->is_string()) read(content->get_ref<const std::string&>());
    if (!content->is_array()) continue;
    for (const auto& block : *content) {
      const std::string* type = json_string(block, "type");
      const std::string* text = json_string(block, "text");
      if (type && *type == "text" && text) read(*text);
    }
  }
  return offered;
}

MockAnswer MockAnswer::say(std::string text) {
  MockAnswer a;
  a.text = std::move(text);
  return a;
}

MockAnswer MockAnswer::say_paced(std::string text, std::chrono::milliseconds pace) {
  MockAnswer a = say(std::move(text));
  // Only the spacing between events changes; pieces stay word-sized.
  a.event_delay = pace;
  return a;
}

MockAnswer MockAnswer::say_in_pieces(std::string text, std::size_t chars,
                                     std::chrono::milliseconds every,
                                     std::chrono::milliseconds wait) {
  MockAnswer a = say_paced(std::move(text), every);
  a.piece_chars = chars;
  a.start_delay = wait;
  return a;
}

MockAnswer MockAnswer::call_tool(std::string tool, Json input, std::string then) {
  MockAnswer a;
  a.kind = Kind::ToolCall;
  a.tool = std::move(tool);
  a.input = std::move(input);
  a.text = std::move(then);
  return a;
}

MockAnswer MockAnswer::call_builtin(std::string tool, Json input, std::string then) {
  MockAnswer a = call_tool(std::move(tool), std::move(input), std::move(then));
  a.builtin = true;
  return a;
}

MockAnswer MockAnswer::call_deferred(std::vector<std::pair<std::string, Json>> calls,
                                     std::string then) {
  MockAnswer a = say(std::move(then));
  // Built back to front: each call carries `then` as its text and links to the call after it. E.g.
  // for A, B: B is built first with no `next`, then A gets next = B, so A's result brings B and
  // B's result brings `then`. Each call is deferred, so it goes through ToolSearch unless the
  // request lists it.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    MockAnswer call = call_builtin(it->first, std::move(it->second), a.text);
    call.deferred = true;
    if (it != calls.rbegin()) call.next = std::make_shared<MockAnswer>(std::move(a));
    a = std::move(call);
  }
  return a;
}

MockAnswer MockAnswer::then_call(MockAnswer first, MockAnswer second) {
  // issue maps the result of `first`'s own call to `second`, so that result brings a second tool
  // call rather than text.
  first.next_call = std::make_shared<const MockAnswer>(std::move(second));
  return first;
}

MockAnswer paced(MockAnswer a, unsigned rate) {
  // Twenty code points a piece at `rate` characters a second: rate 100 gives a piece every 200 ms,
  // after a 200 ms start.
  a.piece_chars = 20;
  a.event_delay = std::chrono::milliseconds(20 * 1000 / rate);
  a.start_delay = std::chrono::milliseconds(200);
  return a;
}

Json agent_input(const std::string& description, const std::string& prompt) {
  return {{"description", description}, {"prompt", prompt}, {"subagent_type", "general-purpose"}};
}

MockAnswer MockAnswer::start_agents(std::vector<Json> agents, std::string lead, std::string then) {
  // The last agent becomes the answer's own Agent call and the rest go in `agents`, which issue
  // puts before it; with no agents the call's input is empty.
  MockAnswer a =
      call_builtin("Agent", agents.empty() ? Json::object() : agents.back(), std::move(then));
  a.lead = std::move(lead);
  if (!agents.empty()) a.agents.assign(agents.begin(), agents.end() - 1);
  return a;
}

MockAnswer MockAnswer::call_tool_beside_agents(std::string tool, Json input,
                                               std::vector<Json> agents, std::string lead,
                                               std::string then) {
  MockAnswer a = call_tool(std::move(tool), std::move(input), std::move(then));
  a.lead = std::move(lead);
  a.agents = std::move(agents);
  return a;
}

MockAnswer MockAnswer::call_tool_if_offered(std::string tool, Json input, std::string otherwise,
                                            std::string then) {
  MockAnswer a = call_tool(std::move(tool), std::move(input), std::move(then));
  // `otherwise` is the answer while the conversation has not announced this tool as available.
  a.unless_offered = std::move(otherwise);
  return a;
}

MockAnswer MockAnswer::fail(unsigned status, std::string message) {
  MockAnswer a;
  a.kind = Kind::Fail;
  a.status = status;
  a.message = std::move(message);
  return a;
}

MockAnswer MockAnswer::usage_limit(std::string claim, std::chrono::seconds reset_in) {
  MockAnswer a =
      fail(429, "This request would exceed your account's rate limit. Please try again later.");
  // An absolute reset in Unix seconds: now plus `reset_in`.
  auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch() + reset_in)
                   .count();
  a.headers = {{"anthropic-ratelimit-unified-status", "rejected"},
               {"anthropic-ratelimit-unified-reset", std::to_string(reset)},
               {"anthropic-ratelimit-unified-representative-claim", std::move(claim)}};
  return a;
}

MockAnswer MockAnswer::stream_breaks(std::string partial, std::string text,
                                     std::optional<std::chrono::milliseconds> partial_delay) {
  MockAnswer a = say(std::move(text));
  // `text` answers a request without streaming; `partial` is what a stream gets before it breaks.
  a.kind = Kind::BrokenStream;
  a.partial = std::move(partial);
  a.partial_delay = partial_delay;
  return a;
}

MockAnswer MockAnswer::refuse(std::string refused, std::string then) {
  MockAnswer a = say(std::move(refused));
  a.kind = Kind::Refusal;
  // `refused` is the refusal text; `then` answers the request that continues after it.
  a.then = std::move(then);
  return a;
}

struct MockMessagesApi::State {
  MockMessagesOptions options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The answer when no rule matches.
  MockAnswer fallback = MockAnswer::say("The answer is 42.");
  // Marker and answer pairs, tried in the order added; the first marker found in the user text
  // wins.
  std::vector<std::pair<std::string, MockAnswer>> rules;
  // Tool-use ids the mock issued, with what follows their result.
  std::map<std::string, std::pair<std::string, MockAnswer>> issued;
  // Texts refused, with the answer to the request that continues after one.
  std::map<std::string, std::string> refused;
  std::vector<MessagesCall> calls;
  std::size_t finished = 0;
  std::size_t next_id = 0;

  // Ids count from 1 and print as 16 hex digits after the prefix, so each is unique within one
  // mock.
  std::string fresh_id(const char* prefix) { return fmt::format("{}{:016x}", prefix, ++next_id); }

  // Records the piece times of call `idx`: `first` is the piece of the first
  // text delta (npos when none), the last piece ends the answer.
  std::function<void(std::size_t)> timer(std::size_t idx, std::size_t first, std::size_t last) {
    // The callback runs for each piece sent; only the first-delta and last pieces record a time,
    // and the last also counts the call as finished.
    return [this, idx, first, last](std::size_t i) {
      auto now = Clock::now();
      {
        std::lock_guard lk(mu);
        if (i == first) calls[idx].first_delta = now;
        if (i == last) {
          calls[idx].finished = now;
          ++finished;
        }
      }
      cv.notify_all();
    };
  }

  MockResponse events(std::size_t idx, std::vector<std::string> pieces, std::size_t first) {
    // Both callers push message_start first, so `pieces` is never empty here.
    std::size_t last = pieces.size() - 1;
    auto r = MockResponse::events(std::move(pieces), options.event_delay);
    // The options' delays apply first; callers may override them on the result.
    r.start_delay = options.answer_delay;
    r.headers.emplace_back("request-id", fmt::format("req_mock_{}", idx));
    r.on_piece_sent = timer(idx, first, last);
    return r;
  }

  // input_tokens is a quarter of the request's JSON length: a 400-byte body gives 100.
  Json start_event(const std::string& model, const Json& body) {
    return {{"type", "message_start"},
            {"message",
             {{"id", fresh_id("msg_mock_")},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", Json::array()},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"usage",
               {{"input_tokens", dump_json(body).size() / 4},
                {"output_tokens", 1},
                {"cache_creation_input_tokens", 0},
                {"cache_read_input_tokens", 0}}}}}};
  }

  static Json end_event(const char* stop_reason, std::size_t output_tokens) {
    return {{"type", "message_delta"},
            {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
            {"usage", {{"output_tokens", output_tokens}}}};
  }

  // A text block's start and its deltas, one a part, at `index`; where its
  // first delta stands among the pieces (npos when it has none).
  static std::size_t text_block(std::vector<std::string>& pieces, int index,
                                const std::vector<std::string>& parts) {
    // The block starts empty; its text arrives only through the deltas.
    pieces.push_back(
        sse("content_block_start", {{"type", "content_block_start"},
                                    {"index", index},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}}));
    // E.g. 2 right after message_start and this block start.
    const std::size_t first = parts.empty() ? std::string::npos : pieces.size();
    for (const auto& p : parts) {
      pieces.push_back(
          sse("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", index},
                                      {"delta", {{"type", "text_delta"}, {"text", p}}}}));
    }
    return first;
  }

  // With `cut_short`, the stream ends after the text deltas: no
  // content_block_stop, message_delta or message_stop.
  MockResponse text_answer(std::size_t idx, const std::string& model, const Json& body,
                           const std::string& text, const char* stop_reason = "end_turn",
                           bool cut_short = false, std::size_t piece_chars = 0) {
    std::vector<std::string> pieces;
    pieces.push_back(sse("message_start", start_event(model, body)));
    // Output tokens are reported as the piece count plus one.
    auto words = piece_chars ? split_pieces(text, piece_chars) : split_words(text);
    const std::size_t first = text_block(pieces, 0, words);
    if (cut_short) return events(idx, std::move(pieces), first);
    pieces.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    pieces.push_back(sse("message_delta", end_event(stop_reason, words.size() + 1)));
    pieces.push_back(sse("message_stop", {{"type", "message_stop"}}));
    return events(idx, std::move(pieces), first);
  }

  // A whole Message as one JSON body, for a request without streaming.
  MockResponse message_answer(std::size_t idx, const std::string& model, const Json& body,
                              const std::string& text) {
    // The stream's start message filled in; with no pieces to time, the call counts as finished at
    // once.
    Json m = start_event(model, body)["message"];
    m["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    m["stop_reason"] = "end_turn";
    m["usage"]["output_tokens"] = split_words(text).size() + 1;
    auto r = MockResponse::json(200, dump_json(m));
    r.headers.emplace_back("request-id", fmt::format("req_mock_{}", idx));
    {
      std::lock_guard lk(mu);
      calls[idx].finished = Clock::now();
      ++finished;
    }
    cv.notify_all();
    return r;
  }

  // A tool_use block's id, tool name and arguments.
  struct Use {
    std::string id, name;
    Json input;
  };

  // Issues an id for each of `a`'s agents and for its call of `name` with
  // `input`, each result followed by `follows` (under the lock).
  std::vector<Use> issue(const MockAnswer& a, const std::string& name, const Json& input,
                         const char* follows) {
    std::vector<Use> uses;
    // Agent calls come first, then the main call; each id maps to what its result brings. With a
    // next_call, only the main call's result leads to the second call, while the agents' results
    // still end in text.
    for (const auto& agent : a.agents) uses.push_back({fresh_id("toolu_mock_"), "Agent", agent});
    uses.push_back({fresh_id("toolu_mock_"), name, input});
    for (const auto& u : uses) issued[u.id] = {follows, a};
    if (a.next_call && std::string_view(follows) == "text")
      issued[uses.back().id] = {"tool_use", *a.next_call};
    return uses;
  }

  // `lead`: text before the calls, as block 0 of the message; `calls`: one
  // tool_use block each.
  MockResponse tool_answer(std::size_t idx, const std::string& model, const Json& body,
                           const std::vector<Use>& calls, const std::string& lead = "") {
    std::vector<std::string> pieces;
    pieces.push_back(sse("message_start", start_event(model, body)));
    int index = 0;
    std::size_t first = std::string::npos;
    if (!lead.empty()) {
      // Lead text is block 0 and holds the first delta; without it no piece records a first-delta
      // time.
      first = text_block(pieces, index, split_words(lead));
      pieces.push_back(
          sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
      ++index;
    }
    for (const auto& use : calls) {
      pieces.push_back(sse("content_block_start", {{"type", "content_block_start"},
                                                   {"index", index},
                                                   {"content_block",
                                                    {{"type", "tool_use"},
                                                     {"id", use.id},
                                                     {"name", use.name},
                                                     {"input", Json::object()}}}}));
      // The whole input goes out in one input_json_delta; the start event carries an empty input.
      pieces.push_back(
          sse("content_block_delta",
              {{"type", "content_block_delta"},
               {"index", index},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", dump_json(use.input)}}}}));
      pieces.push_back(
          sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
      ++index;
    }
    // A fixed output token count of 20.
    pieces.push_back(sse("message_delta", end_event("tool_use", 20)));
    pieces.push_back(sse("message_stop", {{"type", "message_stop"}}));
    return events(idx, std::move(pieces), first);
  }

  MockResponse error_answer(std::size_t idx, const MockAnswer& a) {
    Json err = {{"type", "error"},
                {"error", {{"type", error_type(a.status)}, {"message", a.message}}}};
    auto r = MockResponse::json(a.status, dump_json(err));
    r.headers.emplace_back("request-id", fmt::format("req_mock_{}", idx));
    // Without it the CLI retries a server error up to ten times, backing off.
    r.headers.emplace_back("x-should-retry", "false");
    // The answer's own headers, such as the usage-limit ones, come after the mock's.
    r.headers.insert(r.headers.end(), a.headers.begin(), a.headers.end());
    {
      std::lock_guard lk(mu);
      calls[idx].finished = Clock::now();
      ++finished;
    }
    cv.notify_all();
    return r;
  }

  // Picks the reply in order of priority: a follow-up owed to a tool result, the next call of a
  // deferred chain, a refusal's continuation, then marker rules and the fallback.
  MockResponse respond(const MockRequest& req) {
    MessagesCall call;
    call.received = req.received;
    // A body that does not parse leaves the call with an empty body, no model and no stream flag.
    auto parsed = parse_json(req.body);
    if (parsed) call.body = std::move(*parsed);
    if (const std::string* m = json_string(call.body, "model")) call.model = *m;
    call.stream = json_bool(call.body, "stream").value_or(false);

    // The latest user turn: the user messages after the last assistant one
    // (the CLI adds a "system" message of its own after the prompt).
    std::vector<const Json*> turn;
    std::string last_assistant;
    const Json* messages = json_member(call.body, "messages");
    if (messages && messages->is_array()) {
      // Walks back from the end, gathering user messages in their original order until the first
      // assistant message, whose text is kept for the refusal check.
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        const std::string* role = json_string(*it, "role");
        if (role && *role == "assistant") {
          last_assistant = message_text(*it);
          break;
        }
        if (role && *role == "user") turn.insert(turn.begin(), &*it);
      }
    }
    for (const Json* m : turn) {
      std::string t = message_text(*m);
      if (t.empty()) continue;
      if (!call.user_text.empty()) call.user_text += "\n";
      call.user_text += t;
    }

    // Decide under the lock, build the answer outside it.
    std::size_t idx;
    std::optional<MockAnswer> answer;
    std::string follow;  // "tool_use" or "text" after a tool result
    MockAnswer after;
    {
      std::lock_guard lk(mu);
      // The first tool result with an issued id decides what follows; later ones are ignored.
      for (const Json* m : turn) {
        for (const auto& id : tool_results(*m)) {
          auto it = issued.find(id);
          if (it == issued.end() || !follow.empty()) continue;
          follow = it->second.first;
          after = it->second.second;
        }
      }
      // The linked call is answered as a fresh answer, so a deferred call goes through ToolSearch
      // again unless the request lists it.
      if (follow == "text" && after.next) {
        // The result is back: the next call.
        answer = *after.next;
        follow.clear();
      } else if (auto r = refused.find(last_assistant); follow.empty() && r != refused.end()) {
        follow = "text";
        after = MockAnswer::say(r->second);
      }
      if (follow.empty() && !answer) {
        answer = fallback;
        for (const auto& [marker, a] : rules) {
          if (call.user_text.find(marker) != std::string::npos) {
            answer = a;
            break;
          }
        }
      }
      // Recorded before the reply is built, so `idx` is fixed and the timing callbacks can fill it
      // in.
      calls.push_back(call);
      idx = calls.size() - 1;
    }

    const std::string& model = call.model;
    auto mark = [&](const char* what, const std::string& text) {
      std::lock_guard lk(mu);
      calls[idx].answered = what;
      calls[idx].answer_text = text;
    };
    if (!follow.empty()) {
      // After a call's result, the issued answer's text follows, with that answer's pacing.
      if (follow == "text") {
        mark("text", after.text);
        auto r =
            text_answer(idx, model, call.body, after.text, "end_turn", false, after.piece_chars);
        if (after.start_delay) r.start_delay = *after.start_delay;
        if (after.event_delay) r.chunk_delay = *after.event_delay;
        return r;
      }
      // After a ToolSearch result or a then_call, the call itself is issued now: a builtin under
      // its own name, any other with the mcp__bw__ prefix.
      std::vector<Use> uses;
      {
        std::lock_guard lk(mu);
        uses = issue(after, after.builtin ? after.tool : "mcp__bw__" + after.tool, after.input,
                     "text");
      }
      mark("tool_use", after.lead);
      return tool_answer(idx, model, call.body, uses, after.lead);
    }
    switch (answer->kind) {
      case MockAnswer::Kind::Text: {
        mark("text", answer->text);
        auto r = text_answer(idx, model, call.body, answer->text, "end_turn", false,
                             answer->piece_chars);
        if (answer->start_delay) r.start_delay = *answer->start_delay;
        if (answer->event_delay) r.chunk_delay = *answer->event_delay;
        return r;
      }
      case MockAnswer::Kind::Fail:
        mark("error", answer->message);
        return error_answer(idx, *answer);
      case MockAnswer::Kind::BrokenStream: {
        // Without streaming, the full text comes back as one whole message; a stream gets
        // `partial` and then stops without its closing events.
        if (!call.stream) {
          mark("text", answer->text);
          return message_answer(idx, model, call.body, answer->text);
        }
        mark("broken", answer->partial);
        auto r = text_answer(idx, model, call.body, answer->partial, "end_turn", true);
        if (answer->partial_delay) r.chunk_delay = *answer->partial_delay;
        return r;
      }
      case MockAnswer::Kind::Refusal: {
        {
          std::lock_guard lk(mu);
          // Keyed by the text, so a later request whose last assistant message is this text gets
          // `then`; the same text refused again overwrites it.
          refused[answer->text] = answer->then;
        }
        mark("refusal", answer->text);
        return text_answer(idx, model, call.body, answer->text, "refusal");
      }
      case MockAnswer::Kind::ToolCall: {
        std::string full = "mcp__bw__" + answer->tool;
        // Checked against the prefixed name even for a builtin, before the name is switched.
        if (answer->unless_offered && !offered_mcp_tools(call.body).contains(full)) {
          mark("text", *answer->unless_offered);
          return text_answer(idx, model, call.body, *answer->unless_offered);
        }
        if (answer->builtin) full = answer->tool;
        // Direct for a builtin that is not deferred, or a tool the request lists; otherwise a
        // ToolSearch call comes first and its result brings the real call.
        bool direct = (answer->builtin && !answer->deferred) || offers_tool(call.body, full);
        Json search = {{"query", "select:" + full}, {"max_results", 5}};
        std::vector<Use> uses;
        {
          std::lock_guard lk(mu);
          if (direct) {
            uses = issue(*answer, full, answer->input, "text");
          } else {
            // The agents go with the call, once the search has found it.
            uses = {{fresh_id("toolu_mock_"), "ToolSearch", search}};
            issued[uses.back().id] = {"tool_use", *answer};
          }
        }
        if (direct) {
          mark("tool_use", answer->lead);
          return tool_answer(idx, model, call.body, uses, answer->lead);
        }
        mark("tool_search", "");
        return tool_answer(idx, model, call.body, uses);
      }
    }
    // Reached only for a kind no case handles.
    return MockResponse::json(500, "{}");
  }
};

MockMessagesApi::MockMessagesApi(MockMessagesOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  auto st = state_;
  server_.on("POST", "/v1/messages", [st](const MockRequest& r) { return st->respond(r); });
  server_.on("POST", "/v1/messages/count_tokens", [](const MockRequest& r) {
    // A quarter of the body's size in bytes: 800 bytes give 200.
    return MockResponse::json(200, fmt::format(R"({{"input_tokens":{}}})", r.body.size() / 4));
  });
}

MockMessagesApi::~MockMessagesApi() = default;

std::string MockMessagesApi::base_url() const {
  return server_.url();
}

void MockMessagesApi::answer(MockAnswer a) {
  // Replaces the fallback for later requests; rules still take precedence.
  std::lock_guard lk(state_->mu);
  state_->fallback = std::move(a);
}

void MockMessagesApi::when_prompt_has(std::string marker, MockAnswer a) {
  std::lock_guard lk(state_->mu);
  state_->rules.emplace_back(std::move(marker), std::move(a));
}

std::vector<MessagesCall> MockMessagesApi::calls() const {
  std::lock_guard lk(state_->mu);
  return state_->calls;
}

bool MockMessagesApi::wait_finished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // Counts every finished answer: streams once their last piece is sent, whole and error answers
  // once built.
  return state_->cv.wait_for(lk, timeout, [&] { return state_->finished >= n; });
}

MockUpstream& MockMessagesApi::server() {
  return server_;
}

// True when some recorded call whose messages contain `marker` holds a tool_result marked
// is_error. With `in_result` that block itself must contain `words`; otherwise `words` need only
// appear anywhere in the messages.
bool told_no(const MockMessagesApi& api, const std::string& marker, const std::string& words,
             bool in_result) {
  for (const auto& call : api.calls()) {
    const Json* messages = json_member(call.body, "messages");
    if (!messages || !messages->is_array()) continue;
    const std::string all = dump_json(*messages);
    if (all.find(marker) == std::string::npos) continue;
    if (!in_result && all.find(words) == std::string::npos) continue;
    for (const auto& message : *messages) {
      const Json* content = json_member(message, "content");
      if (!content || !content->is_array()) continue;
      for (const auto& block : *content) {
        const std::string* type = json_string(block, "type");
        if (type && *type == "tool_result" && json_bool(block, "is_error") == true &&
            (!in_result || dump_json(block).find(words) != std::string::npos))
          return true;
      }
    }
  }
  return false;
}

}  // namespace wm::test
