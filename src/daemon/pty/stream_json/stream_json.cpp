#include "daemon/pty/stream_json/stream_json.hpp"

#include "daemon/pty/sessions/spawn.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/pty/turn/prompt_blocked.hpp"

namespace wm::pty {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

uint64_t estimate_tokens(std::string_view text) {
  return (static_cast<uint64_t>(text.size()) + 3) / 4;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The line as logged: at most 200 bytes, cut on a character boundary.
std::string shorten_for_log(std::string_view line) {
  std::string_view head = utf8::cut_bytes(line, 200);
  std::string out(head);
  if (head.size() < line.size()) out += "…";
  return out;
}

// Lines of a pipe, read through an 8192-byte buffer.
struct PipeLines {
  PipeLines(const Executor& ex, process::UniqueFd fd) : desc(ex, fd.release()) {}
  asio::posix::stream_descriptor desc;
  std::string buf;
  std::size_t scanned = 0;
  bool eof = false;
};

// The next line without its line end (LF, or CRLF); nullopt at the end of the
// stream or on an error (then `error` is set).
Task<std::optional<std::string>> next_line(PipeLines& p, std::string& error) {
  for (;;) {
    auto nl = p.buf.find('\n', p.scanned);
    if (nl != std::string::npos || (p.eof && !p.buf.empty())) {
      std::string line;
      if (nl == std::string::npos) {
        line = std::move(p.buf);
        p.buf.clear();
      } else {
        line = p.buf.substr(0, nl);
        p.buf.erase(0, nl + 1);
      }
      p.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) {
        error = "stream did not contain valid UTF-8";
        co_return std::nullopt;
      }
      co_return line;
    }
    if (p.eof) co_return std::nullopt;
    p.scanned = p.buf.size();
    char chunk[8192];
    auto [ec, n] = co_await p.desc.async_read_some(asio::buffer(chunk), tuple_awaitable);
    if (ec == asio::error::eof) {
      p.eof = true;
      continue;
    }
    if (ec) {
      error = ec.message();
      co_return std::nullopt;
    }
    p.buf.append(chunk, n);
  }
}

// Logs the CLI's standard error at debug level until it ends.
Task<void> log_stderr(Executor ex, process::UniqueFd fd) {
  PipeLines p(ex, std::move(fd));
  for (;;) {
    std::string error;
    auto line = co_await next_line(p, error);
    if (!line) co_return;
    if (!line->empty()) log::debug(kStreamJsonLogTarget, "claude stderr: {}", *line);
  }
}

// The exit status, or nullopt when the process still runs after `limit`.
// Polled, not raced with `||`: the wait after output that ended without a
// result runs inside the turn's own race against its limit, and Boost 1.81's
// operator nested that way used a freed cancellation slot.
Task<std::optional<process::ExitStatus>> wait_exit(process::Child& child,
                                                   std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll{5};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto st = child.try_wait()) co_return st;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, kPoll));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// After its result line the CLI only ends (its session-end hooks, its own
// bookkeeping), which the call's outcome does not wait for: this waits up
// to `limit` for it to exit, then kills it with its group. Its standard
// output stays open meanwhile, as it was. The dropped Child reaps it off the
// worker threads; a daemon that stops first ends it with its other children.
Task<void> let_exit(process::Child child, [[maybe_unused]] process::UniqueFd out,
                    std::chrono::milliseconds limit) {
  auto status = co_await wait_exit(child, limit);
  if (!status) {
    log::debug(kStreamJsonLogTarget,
               "claude did not exit within {}ms after its result; killing its group",
               limit.count());
    child.kill_group(SIGKILL);
  }
}

// What an error result is: a missing login or an upstream failure.
StreamJsonError error_result(const Json& line, const std::optional<std::string>& assistant_error) {
  std::string message = "claude reported an error result with no message";
  if (const std::string* r = json_string(line, "result"); r && !r->empty()) {
    message = *r;
  } else if (const std::string* e = json_string(line, "error"); e && !e->empty()) {
    message = *e;
  }
  bool no_login = (assistant_error && *assistant_error == "authentication_failed") ||
                  starts_with(message, "Not logged in");
  return {no_login ? "daemon_claude_not_logged_in" : "daemon_claude_api_error", message};
}

}  // namespace

std::vector<std::string> stream_json_args(const StreamJsonInput& in) {
  std::vector<std::string> args = {"--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--mcp-config",
                                   in.config_path.string(),
                                   "--strict-mcp-config",
                                   "--permission-mode",
                                   "bypassPermissions",
                                   "--settings",
                                   std::string(kCallEndSettings)};
  if (in.model) {
    args.push_back("--model");
    args.push_back(*in.model);
  }
  if (!in.builtin_tools_enabled) {
    args.push_back("--disallowedTools");
    args.push_back(std::string(kDisallowedTools));
  }
  return args;
}

std::string stream_json_input_line(std::string_view prompt) {
  Json text = {{"text", prompt}, {"type", "text"}};
  Json line = {{"message", {{"content", Json::array({text})}, {"role", "user"}}}, {"type", "user"}};
  return dump_json(line);
}

std::vector<std::string> stream_json_env(const char* const* environ) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (const char* const* p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    std::string_view name = name_of(entry);
    if (name == "TMUX" || name == "TMUX_PANE" || starts_with(name, "WM_BRIDGE_") ||
        name == name_of(kNoKeywordEffort) || name == name_of(kForegroundAgents) ||
        name == name_of(kNoSchedules))
      continue;
    out.emplace_back(entry);
  }
  out.emplace_back(kNoKeywordEffort);
  out.emplace_back(kForegroundAgents);
  out.emplace_back(kNoSchedules);
  return out;
}

// ---------------------------------------------------------------------------
// Output lines

std::optional<Result<void, StreamJsonError>> StreamJsonParser::line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed) {
    log::warn(kStreamJsonLogTarget, "skipping unparsable line ({}): {}", parsed.error(),
              shorten_for_log(text));
    return std::nullopt;
  }
  const Json& j = *parsed;
  const std::string* type = json_string(j, "type");
  if (!type) return std::nullopt;
  // An agent the model started speaks in lines tagged with the call that
  // started it: its words are no part of the model's answer.
  if (const Json* parent = json_member(j, "parent_tool_use_id"); parent && !parent->is_null())
    return std::nullopt;
  if (*type == "system") {
    const std::string* subtype = json_string(j, "subtype");
    const std::string* model = json_string(j, "model");
    if (subtype && *subtype == "init" && model)
      log::debug(kStreamJsonLogTarget, "init: claude reports model={}", *model);
    if (subtype && *subtype == "api_retry")
      log::debug(kStreamJsonLogTarget, "claude retries the upstream call (attempt {})",
                 json_u64(j, "attempt").value_or(0));
    // A user's prompt hook kept the prompt from the model (blocked it, or
    // stopped the CLI with "continue": false): the CLI says so here, then
    // ends with an empty "success".
    const Json* outcome = json_member(j, "prompt_submit_outcome");
    const std::string* kind = outcome ? json_string(*outcome, "kind") : nullptr;
    if (outcome && ((kind && *kind == "blocked_by_hook") ||
                    json_bool(j, "prevent_continuation").value_or(false))) {
      const std::string* reason = json_string(*outcome, "reason");
      blocked_ = reason ? *reason : std::string();
    }
  } else if (*type == "assistant") {
    on_assistant(j);
  } else if (*type == "stream_event") {
    if (const Json* event = json_member(j, "event")) return on_stream_event(j, *event);
  } else if (*type == "result") {
    return on_result(j);
  }
  return std::nullopt;
}

void StreamJsonParser::on_assistant(const Json& j) {
  // A message the CLI made up to report a failure ("API Error: 400 ...",
  // "Not logged in ...") carries an "error" member: it is no answer.
  if (const std::string* error = json_string(j, "error")) {
    assistant_error_ = *error;
    return;
  }
  if (block_open_) return;
  const Json* message = json_member(j, "message");
  const Json* content = message ? json_member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    const std::string* type = json_string(block, "type");
    const std::string* text = json_string(block, "text");
    if (!type || *type != "text" || !text || text->empty()) continue;
    uint32_t i = next_index_++;
    emit_(ev::TextBlockStart{i});
    emit_(ev::TextDelta{*text, i});
    emit_(ev::BlockStop{i});
  }
}

std::optional<Result<void, StreamJsonError>> StreamJsonParser::on_stream_event(const Json& line,
                                                                               const Json& event) {
  const std::string* type = json_string(event, "type");
  if (!type) return std::nullopt;
  if (*type == "message_start") {
    // A new attempt at the upstream call (the first, or one after the CLI
    // gave an attempt up).
    if (mode_ == StreamJsonText::Whole) flush_attempt();
    attempt_.clear();
  } else if (*type == "content_block_start") {
    const Json* block = json_member(event, "content_block");
    const std::string* btype = block ? json_string(*block, "type") : nullptr;
    if (!btype || *btype != "text") return std::nullopt;
    open_block(json_u64(event, "index").value_or(0));
  } else if (*type == "content_block_delta") {
    const Json* delta = json_member(event, "delta");
    const std::string* dtype = delta ? json_string(*delta, "type") : nullptr;
    const std::string* text = delta ? json_string(*delta, "text") : nullptr;
    if (dtype && *dtype == "text_delta" && text && !text->empty()) {
      if (!block_open_) open_block(json_u64(event, "index").value_or(0));
      add_text(*text);
    }
  } else if (*type == "content_block_stop") {
    close_open_block();
  } else if (*type == "message_stop") {
    return on_message_stop(line);
  } else if (*type == "message_delta") {
    const Json* delta = json_member(event, "delta");
    if (const std::string* reason = delta ? json_string(*delta, "stop_reason") : nullptr)
      stop_reason_ = *reason;
    const Json* usage = json_member(event, "usage");
    if (auto out = usage ? json_u64(*usage, "output_tokens") : std::nullopt) output_tokens_ = out;
  }
  return std::nullopt;
}

// The CLI marks an attempt it gave up (a stream that ended before the
// message did) on the attempt's message_stop: `abandoned_blocks` names the
// first of its blocks it dropped.
std::optional<Result<void, StreamJsonError>> StreamJsonParser::on_message_stop(const Json& line) {
  close_open_block();
  const Json* abandoned = json_member(line, "abandoned_blocks");
  if (!abandoned || !abandoned->is_object()) {
    if (mode_ == StreamJsonText::Whole) flush_attempt();
    attempt_.clear();
    return std::nullopt;
  }
  const uint64_t from = json_u64(*abandoned, "from_block_index").value_or(0);
  auto dropped =
      std::stable_partition(attempt_.begin(), attempt_.end(),
                            [from](const AttemptBlock& b) { return b.cli_index < from; });
  const bool text_dropped =
      std::any_of(dropped, attempt_.end(), [](const AttemptBlock& b) { return !b.text.empty(); });
  attempt_.erase(dropped, attempt_.end());
  if (mode_ == StreamJsonText::Whole) {
    flush_attempt();
    return std::nullopt;
  }
  attempt_.clear();
  if (!text_dropped) return std::nullopt;
  // The client has part of an answer the CLI will now answer again in full:
  // joining the two would be no answer, and sent text cannot be taken back.
  broke_after_text_ = true;
  StreamJsonError e{"daemon_claude_api_error",
                    "the upstream stream broke after part of the answer was sent; the answer is "
                    "incomplete (the CLI retried the request)"};
  finish_error(e);
  return unexpected(std::move(e));
}

void StreamJsonParser::open_block(uint64_t cli_index) {
  close_open_block();
  block_open_ = true;
  started_ = false;
  attempt_.push_back({cli_index, {}});
}

void StreamJsonParser::add_text(const std::string& text) {
  attempt_.back().text += text;
  if (mode_ == StreamJsonText::Whole) return;
  if (!started_) {
    emit_(ev::TextBlockStart{next_index_++});
    started_ = true;
  }
  emit_(ev::TextDelta{text, open_index()});
}

void StreamJsonParser::flush_attempt() {
  for (auto& b : attempt_) {
    if (b.text.empty()) continue;
    uint32_t i = next_index_++;
    emit_(ev::TextBlockStart{i});
    emit_(ev::TextDelta{std::move(b.text), i});
    emit_(ev::BlockStop{i});
  }
  attempt_.clear();
}

Result<void, StreamJsonError> StreamJsonParser::on_result(const Json& j) {
  const std::string* sub = json_string(j, "subtype");
  std::string subtype = sub ? *sub : "";
  close_open_block();
  if (mode_ == StreamJsonText::Whole) flush_attempt();
  if (const Json* usage = json_member(j, "usage")) {
    auto in = json_u64(*usage, "input_tokens");
    auto out = json_u64(*usage, "output_tokens");
    if (in && out && !output_tokens_) output_tokens_ = out;
  }
  if (blocked_) {
    StreamJsonError e{std::string(kPromptBlockedCode), prompt_blocked_message(*blocked_)};
    finish_error(e);
    return unexpected(std::move(e));
  }
  // The CLI reports a failed upstream call or a missing login as a
  // "success" that is an error.
  if (json_bool(j, "is_error").value_or(false)) {
    auto e = error_result(j, assistant_error_);
    finish_error(e);
    return unexpected(std::move(e));
  }
  if (subtype == "success") {
    finish_ok();
    return {};
  }
  std::string word = starts_with(subtype, "error_") ? subtype.substr(6) : subtype;
  StreamJsonError e{"daemon_claude_" + word,
                    "claude reported a result/error_* event with no message"};
  if (const std::string* err = json_string(j, "error")) {
    e.message = *err;
  } else if (const std::string* res = json_string(j, "result")) {
    e.message = *res;
  }
  finish_error(e);
  return unexpected(std::move(e));
}

void StreamJsonParser::close_open_block() {
  if (block_open_ && started_) emit_(ev::BlockStop{open_index()});
  block_open_ = false;
  started_ = false;
}

void StreamJsonParser::end_of_output() {
  close_open_block();
  if (mode_ == StreamJsonText::Whole) flush_attempt();
}

void StreamJsonParser::finish_ok() {
  emit_(ev::MessageDelta{stop_reason_, output_tokens_.value_or(0)});
  emit_(ev::MessageStop{});
}

void StreamJsonParser::finish_error(const StreamJsonError& e) {
  emit_(ev::Error{e.code, e.message});
  emit_(ev::MessageStop{});
}

// ---------------------------------------------------------------------------
// The run

Task<Result<void>> run_stream_json(StreamJsonInput in, StreamJsonEmit emit, StreamJsonDeps deps,
                                   StreamJsonLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto bin = co_await deps.find_bin(limits.find_seconds);
  if (!bin) {
    co_return unexpected(
        std::string("daemon_claude_not_found: claude binary not found on PATH (run `npm install -g "
                    "@anthropic-ai/claude-code`)"));
  }

  std::string model = in.model.value_or(std::string(kStreamJsonDefaultModel));
  uint64_t input_tokens = estimate_tokens(in.prompt);
  emit(ev::MessageStart{"msg_" + new_uuid_v4(), model, in.call_id, input_tokens});
  if (deps.set_model_input_tokens) deps.set_model_input_tokens(in.call_id, model, input_tokens);

  process::SpawnOptions opts;
  opts.program = bin->string();
  opts.args = stream_json_args(in);
  opts.env = stream_json_env(environ);
  opts.cwd = in.working_dir;
  opts.stdin_mode = process::Stdio::Pipe;
  opts.stdout_mode = process::Stdio::Pipe;
  opts.stderr_mode = process::Stdio::Pipe;
  // Its own group, so that the CLI and its MCP server go together. However
  // this run ends, `child` going out of scope kills a process still running,
  // with its group, and reaps it; a daemon that dies takes the CLI along.
  opts.new_process_group = true;
  opts.die_with_parent = true;
  auto spawned = process::spawn(opts);
  if (!spawned) co_return unexpected("daemon_claude_spawn_failed: " + spawned.error());
  process::Child child = std::move(*spawned);

  auto stdin_fd = child.take_stdin();
  if (!stdin_fd) {
    co_return unexpected(
        std::string("daemon_stream_json_no_stdin: child stdin closed before write"));
  }
  {
    std::string data = stream_json_input_line(in.prompt) + "\n";
    asio::posix::stream_descriptor pipe(ex, stdin_fd.release());
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(data), tuple_awaitable);
    if (ec) co_return unexpected("daemon_stream_json_stdin_write: " + ec.message());
    // Closing it here tells the CLI that this one message is all.
  }

  auto stdout_fd = child.take_stdout();
  if (!stdout_fd) {
    co_return unexpected(
        std::string("daemon_stream_json_no_stdout: child stdout closed before read"));
  }
  if (auto stderr_fd = child.take_stderr())
    wm::spawn(ex, log_stderr(ex, std::move(stderr_fd)), "stream-json stderr");

  StreamJsonParser parser(emit, in.text);
  PipeLines out(ex, std::move(stdout_fd));
  for (;;) {
    std::string read_error;
    auto line = co_await next_line(out, read_error);
    if (!line && !read_error.empty())
      co_return unexpected("daemon_stream_json_stdout_read: " + read_error);
    if (!line) break;
    auto outcome = parser.line(*line);
    if (!outcome) continue;
    // The outcome stands once the result line is read: the CLI's exit is
    // waited for beside the call, never inside its time limit. A CLI still
    // answering the call again is killed with its group as the run's frame
    // ends.
    if (!parser.broke_after_text()) {
      wm::spawn(ex,
                let_exit(std::move(child), process::UniqueFd(out.desc.release()), limits.exit_wait),
                "stream-json exit");
    }
    if (!*outcome) co_return unexpected(outcome->error().text());
    co_return Result<void>{};
  }

  // The output ended without a result line.
  parser.end_of_output();
  auto status = co_await wait_exit(child, limits.exit_wait);
  if (status && status->success()) {
    parser.finish_ok();
    co_return Result<void>{};
  }
  StreamJsonError e;
  if (status) {
    e = {"daemon_claude_exit_nonzero",
         fmt::format("claude exited {} before result event",
                     status->code >= 0 ? std::to_string(status->code) : "(signaled)")};
  } else {
    child.kill_group(SIGKILL);
    e = {"daemon_claude_no_exit", "claude did not exit within 5s after stdout EOF"};
  }
  parser.finish_error(e);
  co_return unexpected(e.text());
}

}  // namespace wm::pty
