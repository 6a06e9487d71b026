/*
 * Runs the MCP mode over a pair of descriptors. Each input line is either a reply to one of
 * ListedAck's pings, handed to it, or a JSON-RPC request, parsed by parse_request and answered by
 * handle_request, whose reply goes out as one line. tools/list answers come from the tools file;
 * tools/call is refused unless that file names the tool, and is otherwise relayed to the daemon
 * before the CLI is told it was captured. The watcher or poller, the notifier and the listed-ack
 * thread share the signal channel or the LineWriter, and their destructors stop them when
 * run_mcp_server returns.
 */
#include "daemon/mcp/mcp_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/mcp/listed_ack.hpp"
#include "daemon/mcp/mcp_io.hpp"
#include "daemon/mcp/tools_file.hpp"

namespace wm::mcp {

namespace {

// The most characters of a line quoted in the log.
constexpr std::size_t kLogQuoteChars = 400;

// Finds a key that occurs twice in the top-level object of a text that is
// already known to be valid JSON. Nested objects may repeat keys.
class TopLevelKeys : public nlohmann::json_sax<Json> {
 public:
  // Set to the first repeated key; the parse stops there.
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Arrays count as a level too, so depth_ == 1 is only the top-level object: in
  // {"a":{"b":1,"b":2}} the inner "b" is at depth 2 and passes.
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && !keys_.insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> keys_;
};

std::optional<std::string> duplicate_top_level_key(std::string_view text) {
  TopLevelKeys sax;
  try {
    // Any exception from the SAX pass counts as no duplicate found, since the value was already
    // parsed once.
    Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return sax.duplicate;
}

// Wording for type errors, for example integer `5`, string "x", sequence for an array, map for an
// object.
std::string unexpected_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", dump_json(v));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump_json(v));
    case Json::value_t::string:
      return fmt::format("string {}", dump_json(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> text_field(const Json& v, std::string_view field) {
  if (!v.is_string()) {
    return unexpected(fmt::format("invalid type: {}, expected a string for field `{}`",
                                  unexpected_kind(v), field));
  }
  return v.get<std::string>();
}

// A JSON null id counts as absent, so dump_response writes no id member at all.
std::optional<Json> id_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

Json text_content(std::string text) {
  return Json::array({Json{{"text", std::move(text)}, {"type", "text"}}});
}

JsonRpcResponse error_reply(std::optional<Json> id, int32_t code, std::string message) {
  return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse result_reply(std::optional<Json> id, Json result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

// Whether the tools file lists a tool of that name now.
bool offers_tool(const std::string& tools_file, const std::string& name) {
  // The file is read afresh on each call, so a change made after tools/list is seen here.
  for (const auto& entry : read_tools_file(tools_file)) {
    const std::string* listed = json_string(entry, "name");
    if (listed && *listed == name) return true;
  }
  return false;
}

Json initialize_result() {
  return Json{
      {"capabilities", {{"tools", {{"listChanged", true}}}}},
      {"protocolVersion", "2025-06-18"},
      {"serverInfo", {{"name", "bw"}, {"version", "1.1.0"}}},
  };
}

}  // namespace

// Accepts an object with members in any order, unknown members skipped and jsonrpc optional, or an
// array [jsonrpc, id, method] or [jsonrpc, id, method, params]; params stays null when absent.
Result<JsonRpcRequest> parse_request(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return unexpected(value.error());
  JsonRpcRequest req;
  req.params = nullptr;
  if (value->is_object()) {
    // The parsed value no longer shows repeated keys, so a second, SAX pass over the same text
    // looks for them.
    if (auto dup = duplicate_top_level_key(line)) {
      return unexpected(fmt::format("duplicate field `{}`", *dup));
    }
    bool have_method = false;
    for (auto& [key, member] : value->items()) {
      if (key == "jsonrpc") {
        auto t = text_field(member, "jsonrpc");
        if (!t) return unexpected(t.error());
        req.jsonrpc = std::move(*t);
      } else if (key == "id") {
        req.id = id_of(member);
      } else if (key == "method") {
        auto t = text_field(member, "method");
        if (!t) return unexpected(t.error());
        req.method = std::move(*t);
        have_method = true;
      } else if (key == "params") {
        req.params = member;
      }
    }
    if (!have_method) return unexpected(std::string("missing field `method`"));
    return req;
  }
  if (value->is_array()) {
    const auto n = value->size();
    // For example ["2.0",1] fails with invalid length 2.
    if (n < 3 || n > 4) {
      return unexpected(
          fmt::format("invalid length {}, expected struct JsonRpcRequest with 3 or 4 elements", n));
    }
    const Json& a = *value;
    auto jsonrpc = text_field(a[0], "jsonrpc");
    if (!jsonrpc) return unexpected(jsonrpc.error());
    auto method = text_field(a[2], "method");
    if (!method) return unexpected(method.error());
    req.jsonrpc = std::move(*jsonrpc);
    req.id = id_of(a[1]);
    req.method = std::move(*method);
    if (n == 4) req.params = a[3];
    return req;
  }
  return unexpected(
      fmt::format("invalid type: {}, expected struct JsonRpcRequest", unexpected_kind(*value)));
}

std::string dump_response(const JsonRpcResponse& response) {
  try {
    // Built by hand so members come in the order jsonrpc, id, then result or error; result wins
    // when both are set.
    std::string out = R"({"jsonrpc":"2.0")";
    if (response.id) {
      out += R"(,"id":)";
      out += dump_json(*response.id);
    }
    if (response.result) {
      out += R"(,"result":)";
      out += dump_json(*response.result);
    } else if (response.error) {
      out += fmt::format(R"(,"error":{{"code":{},"message":{}}})", response.error->code,
                         dump_json(Json(response.error->message)));
    }
    out += '}';
    return out;
  } catch (const std::exception&) {
    // Any exception while serialising writes an empty object instead.
    return "{}";
  }
}

std::string new_tool_call_id() {
  return "toolu_" + new_uuid_v4_simple().substr(0, 24);
}

std::string deferred_text(std::string_view id) {
  return fmt::format(
      "[host-deferred tool_use staged · id={}] The relay has captured this call and will return "
      "it to the host application. Please end your turn now; the host will provide the actual "
      "tool_result in the next user message.",
      id);
}

std::string relay_failed_text(std::string_view id, std::string_view reason) {
  return fmt::format(
      "[host-deferred tool_use not staged · id={}] The relay could not hand this call over to "
      "the host application ({}). The tool was not run.",
      id, reason);
}

std::string not_offered_text(std::string_view name) {
  return fmt::format(
      "The tool {} is not available in this turn. Do not call it again; go on without it.", name);
}

std::optional<JsonRpcResponse> handle_request(JsonRpcRequest request, const McpContext& ctx) {
  const std::string& method = request.method;
  if (method == "initialize") return result_reply(std::move(request.id), initialize_result());
  // A notification gets no reply.
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "tools/list") {
    const std::string text = read_text_or_empty(ctx.config.tools_file);
    // The text is only handed over here; run_mcp_server sends the first ping after the reply line
    // is written.
    if (ctx.listed) ctx.listed(text);
    return result_reply(std::move(request.id), tools_list_result(tools_from_text(text)));
  }
  if (method == "tools/call") {
    const std::string* name = json_string(request.params, "name");
    if (!name || name->empty()) {
      // -32602 is the JSON-RPC invalid-params code; -32601 at the end is method-not-found.
      return error_reply(std::move(request.id), -32602, "missing tool name");
    }
    // Only the tools of this turn's request reach the client: a CLI still
    // holding an earlier list is told the tool is not there, and goes on.
    if (!offers_tool(ctx.config.tools_file, *name)) {
      ctx.log(fmt::format("[bw-mcp-host] refused {}: not in the tools file", *name));
      // Sent as a tool result with isError rather than a JSON-RPC error, so the turn goes on.
      Json result = {{"content", text_content(not_offered_text(*name))}, {"isError", true}};
      return result_reply(std::move(request.id), std::move(result));
    }
    const Json* args = json_member(request.params, "arguments");
    // Missing arguments become an empty object.
    RelayCall call{ctx.config.daemon_url, new_tool_call_id(), *name, args ? *args : Json::object(),
                   ctx.config.session_id};
    std::string id = call.tool_use_id;
    // The CLI is told the call was captured only once the daemon holds it;
    // otherwise the call would be lost without anyone knowing.
    auto relayed = ctx.relay(std::move(call));
    if (!relayed) {
      ctx.log(fmt::format("[bw-mcp-host] relay failed for {}: {}", id, relayed.error()));
      Json result = {{"content", text_content(relay_failed_text(id, relayed.error()))},
                     {"isError", true}};
      return result_reply(std::move(request.id), std::move(result));
    }
    // Success: the text asks the model to end its turn and wait for the result.
    return result_reply(std::move(request.id), Json{{"content", text_content(deferred_text(id))}});
  }
  return error_reply(std::move(request.id), -32601, fmt::format("Method not found: {}", method));
}

Result<void> run_mcp_server(McpConfig config, int in_fd, int out_fd, McpTimings timings) {
  const std::string session_id = config.session_id;
  LogFn log = [session_id](std::string_view msg) { mcp_log(session_id, msg); };
  log(fmt::format("[bw-mcp-host] started, session={}, tools_file={}", config.session_id,
                  config.tools_file));

  auto changes = std::make_shared<SignalChannel>(16);
  LineWriter out(out_fd);
  // Declared after `out`, so they stop before it goes away; the first one
  // destroyed closes the channel, which wakes the others.
  std::unique_ptr<ToolsWatcher> watcher;
  std::unique_ptr<ToolsPoller> poller;
  std::unique_ptr<ChangeNotifier> notifier;

  const std::string& path = config.tools_file;
  // Stays false with no path, a watcher thread that failed to start, or a self-test that ran out
  // of time; each leads to the fallback branch.
  bool healthy = false;
  if (!path.empty()) {
    watcher = std::make_unique<ToolsWatcher>(path, changes, timings.debounce);
    if (auto started = watcher->start(); !started) {
      write_stderr_line(
          fmt::format("[bw-mcp-host] watcher thread spawn failed: {}", started.error()));
    } else {
      // The self-test only checks that the watch is in place: writing the
      // tools file to provoke an event could undo the daemon's own write.
      healthy = watcher->wait_healthy(timings.watch_ready);
    }
  }
  if (healthy) {
    log("[bw-mcp-host] fs watcher healthy — using OS-native notifications");
  } else {
    log("[bw-mcp-host] fs watcher self-test failed — falling back to 50ms polling");
    // Without a path there is nothing to poll.
    if (!path.empty()) {
      poller = std::make_unique<ToolsPoller>(path, changes, timings.poll_interval);
      if (auto started = poller->start(); !started) {
        write_stderr_line(
            fmt::format("[bw-mcp-host] poller thread spawn failed: {}", started.error()));
      }
    }
  }
  if (!path.empty()) {
    notifier = std::make_unique<ChangeNotifier>(path, changes, out, log);
    if (auto started = notifier->start(); !started) {
      write_stderr_line(
          fmt::format("[bw-mcp-host] notifier thread spawn failed: {}", started.error()));
    }
  }

  // relay and listed are filled in below; log writes to standard error and the session file.
  McpContext ctx{config, nullptr, log, nullptr};
  ctx.relay = [timeout = timings.relay_timeout](RelayCall call) {
    return relay_tool_call_blocking(std::move(call), timeout);
  };

  std::optional<std::string> listed_text;
  // The handler only stores the text; the loop sends the first ping after writing the reply, so
  // the ping follows the answer on the stream.
  ctx.listed = [&listed_text](const std::string& text) { listed_text = text; };
  // Declared after `out` and before the loop's reader: stops first.
  std::unique_ptr<ListedAck> ack;
  if (!path.empty()) {
    ack = std::make_unique<ListedAck>(out, listed_file_path(path), timings.cli_tools_batch);
    if (auto started = ack->start(); !started) {
      write_stderr_line(
          fmt::format("[bw-mcp-host] listed-ack thread spawn failed: {}", started.error()));
    }
  }

  LineReader in(in_fd, 8192);
  for (;;) {
    auto line = in.next_line();
    if (!line) return unexpected(line.error());
    // End of input ends the mode with success.
    if (!*line) return {};
    const std::string& text = **line;
    // Blank lines are skipped without being logged.
    if (utf8::trim(text).empty()) continue;
    log(fmt::format("[bw-mcp-host] ← {}", utf8::take_chars(text, kLogQuoteChars)));
    // Replies are checked before parse_request, which would reject them for lacking a method.
    if (auto id = response_id(text)) {
      // The CLI's answer to one of our pings; nothing else is asked of us.
      if (ack) ack->on_response(*id);
      continue;
    }
    auto request = parse_request(text);
    if (!request) {
      // A bad line is logged and skipped; no error reply is sent, even when it had an id.
      log(fmt::format("[bw-mcp-host] bad json: {}", request.error()));
      continue;
    }
    auto reply = handle_request(std::move(*request), ctx);
    // Notifications produce no reply line.
    if (!reply) continue;
    std::string reply_text = dump_response(*reply);
    log(fmt::format("[bw-mcp-host] → {}", utf8::take_chars(reply_text, kLogQuoteChars)));
    // A failed write ends the mode with its error; with SIGPIPE ignored, a closed output shows up
    // here.
    if (auto written = out.write_line(reply_text); !written) return unexpected(written.error());
    // The listed digest names the answer only once the CLI has taken it in.
    if (listed_text && ack) {
      if (auto pinged = ack->listed(std::move(*listed_text)); !pinged)
        return unexpected(pinged.error());
    }
    // After the move the optional still holds a value; resetting it keeps the next reply from
    // sending another ping.
    listed_text.reset();
  }
}

Result<void> run_mcp_stdio(std::string session_id, std::string daemon_url, std::string tools_file) {
  // A closed output must end the mode with an error, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Default timings are used.
  return run_mcp_server(
      McpConfig{std::move(session_id), std::move(daemon_url), std::move(tools_file)}, STDIN_FILENO,
      STDOUT_FILENO);
}

}  // namespace wm::mcp
