#pragma once
// The per-session tools file as the MCP mode sees it: read afresh for every
// "tools/list", watched for changes (inotify, or polling when the watch
// cannot be set up), and a notifier that tells the CLI its tool list changed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/mcp/mcp_io.hpp"
#include "daemon/mcp/mcp_log.hpp"

namespace wm::mcp {

// The entries of the tools file's JSON array. A missing or unreadable file,
// text that is not UTF-8 and content that is not one JSON array all give the
// empty list.
std::vector<Json> read_tools_file(const std::string& path);
// The entries of a tools file's text (read_text_or_empty's result).
std::vector<Json> tools_from_text(std::string_view text);

// Beside the tools file, "<file>.listed": the SHA-256 (hex) of the file's
// bytes last answered to a "tools/list", so the daemon can tell when the CLI
// holds the tools it wrote.
std::string listed_file_path(const std::string& tools_path);

// The file's text as the watchers compare it: the empty text when it cannot
// be read or is not UTF-8.
std::string read_text_or_empty(const std::string& path);

// The `result` of "tools/list" for the given entries.
Json tools_list_result(const std::vector<Json>& entries);

// The bounded channel of change signals (room for 16). Senders wait while it
// is full; close() wakes every waiter and makes send and recv return false.
class SignalChannel {
 public:
  explicit SignalChannel(std::size_t capacity = 16) : capacity_(capacity) {}
  bool send();
  bool recv();
  void close();
  std::size_t pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

// Watches the tools file with inotify on a thread of its own
// ("wm-mcp-fs-watch") and sends one signal per debounced batch of events: a
// batch ends once the file has been quiet for `debounce`, or at the latest
// four periods after its first event.
class ToolsWatcher {
 public:
  ToolsWatcher(std::string path, std::shared_ptr<SignalChannel> changes,
               std::chrono::milliseconds debounce);
  ~ToolsWatcher();  // closes the channel, stops the thread and joins it
  ToolsWatcher(const ToolsWatcher&) = delete;
  ToolsWatcher& operator=(const ToolsWatcher&) = delete;

  // Starts the watcher thread; the error text when it cannot be started.
  Result<void> start();

  // Self-test: waits up to `limit` for the watch to be in place. False when
  // setting it up failed ("watch {path}: {error}") or took too long.
  bool wait_healthy(std::chrono::milliseconds limit);

  // Why the set-up failed (empty while healthy or pending).
  std::string failure();

 private:
  enum class State { Pending, Healthy, Failed };
  void run();
  void settle(State s, std::string error = {});

  std::string path_;
  std::shared_ptr<SignalChannel> changes_;
  std::chrono::milliseconds debounce_;
  int stop_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  std::string error_;
};

// Fallback when the watch cannot be used: compares the file's bytes every
// `interval` and sends one signal per difference.
class ToolsPoller {
 public:
  ToolsPoller(std::string path, std::shared_ptr<SignalChannel> changes,
              std::chrono::milliseconds interval);
  ~ToolsPoller();  // closes the channel and joins
  ToolsPoller(const ToolsPoller&) = delete;
  ToolsPoller& operator=(const ToolsPoller&) = delete;

  // Takes the first copy of the file, then starts the polling thread.
  Result<void> start();

 private:
  void run();

  std::string path_;
  std::shared_ptr<SignalChannel> changes_;
  std::chrono::milliseconds interval_;
  std::string last_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Re-reads the file on every signal and, when its bytes differ from the last
// copy, logs the change and writes "notifications/tools/list_changed" as one
// line. Several signals for one change give one notification.
class ChangeNotifier {
 public:
  ChangeNotifier(std::string path, std::shared_ptr<SignalChannel> changes, LineWriter& out,
                 LogFn log);
  ~ChangeNotifier();  // closes the channel and joins
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Takes the first copy of the file, then starts the notifier thread.
  Result<void> start();

 private:
  void run();

  std::string path_;
  std::shared_ptr<SignalChannel> changes_;
  LineWriter& out_;
  LogFn log_;
  std::string last_;
  std::thread thread_;
};

// The notification line, keys sorted.
inline constexpr std::string_view kListChangedLine =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

}  // namespace wm::mcp
