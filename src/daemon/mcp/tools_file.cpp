/*
 * Reads the per-session tools file, accepting only UTF-8 text holding one JSON array, and turns
 * its entries into a "tools/list" result. It also runs change detection on background threads that
 * share one SignalChannel. Either ToolsWatcher (inotify, debounced) or ToolsPoller (comparing the
 * text every interval) sends signals, and ChangeNotifier receives them, re-reads the file and
 * writes the list_changed line only when the text differs from its last copy. Destructors close
 * the shared channel before joining, so a thread blocked in send or recv wakes up. Producers and
 * notifier both read through read_text_or_empty, so an unreadable file compares as empty text.
 */
#include "daemon/mcp/tools_file.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace wm::mcp {

namespace {

// Starts `fn` on `thread`; a thread the system cannot create is an error.
template <class F>
Result<void> start_thread(std::thread& thread, F fn) {
  // std::thread's constructor throws system_error when no thread can be created; catching it gives
  // the caller a Result instead of an exception.
  try {
    thread = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

namespace {

using Ms = std::chrono::milliseconds;

// An empty path is refused before any read, and text that is not valid UTF-8 is an error, so
// callers treat such a file like a missing one.
Result<std::string> read_utf8(const std::string& path) {
  if (path.empty()) return unexpected(std::string("empty path"));
  auto text = files::read_file(path);
  if (!text) return unexpected(text.error());
  if (!utf8::is_valid(*text)) return unexpected(std::string("not UTF-8"));
  return text;
}

Json member_or(const Json& entry, std::string_view key, Json fallback) {
  if (const Json* m = json_member(entry, key)) return *m;
  return fallback;
}

}  // namespace

// A failed stat (for example, a missing file) gives the empty list without attempting a read.
std::vector<Json> read_tools_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  auto text = read_utf8(path);
  if (!text) return {};
  return tools_from_text(*text);
}

// A parse failure or a non-array top level, such as an object, gives an empty vector; elements are
// moved out unchecked, so a non-object element stays in the list.
std::vector<Json> tools_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Json> out;
  out.reserve(parsed->size());
  for (auto& e : *parsed) out.push_back(std::move(e));
  return out;
}

std::string listed_file_path(const std::string& tools_path) {
  return tools_path + ".listed";
}

std::string read_text_or_empty(const std::string& path) {
  auto text = read_utf8(path);
  return text ? std::move(*text) : std::string();
}

// Example: the entry {"name":"x"} becomes
// {"name":"x","description":"","inputSchema":{"type":"object","properties":{}}}; the file's
// "input_schema" key is renamed to "inputSchema".
Json tools_list_result(const std::vector<Json>& entries) {
  Json tools = Json::array();
  for (const auto& e : entries) {
    // Built afresh for each entry because it is moved into that entry's result.
    Json schema_default = {{"type", "object"}, {"properties", Json::object()}};
    tools.push_back({
        {"name", member_or(e, "name", "")},
        {"description", member_or(e, "description", "")},
        {"inputSchema", member_or(e, "input_schema", std::move(schema_default))},
    });
  }
  return Json{{"tools", std::move(tools)}};
}

// --- SignalChannel -------------------------------------------------------

bool SignalChannel::send() {
  std::unique_lock lk(mu_);
  // Senders and receivers share one condition variable, so every change uses notify_all to reach
  // the right kind of waiter.
  cv_.wait(lk, [&] { return closed_ || count_ < capacity_; });
  if (closed_) return false;
  ++count_;
  cv_.notify_all();
  return true;
}

bool SignalChannel::recv() {
  std::unique_lock lk(mu_);
  // Signals are only a count, so three sends before a recv give three successful recvs; once
  // closed, recv returns false even if signals remain.
  cv_.wait(lk, [&] { return closed_ || count_ > 0; });
  if (closed_) return false;
  --count_;
  cv_.notify_all();
  return true;
}

void SignalChannel::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t SignalChannel::pending() {
  std::lock_guard lk(mu_);
  return count_;
}

// --- ToolsWatcher --------------------------------------------------------

ToolsWatcher::ToolsWatcher(std::string path, std::shared_ptr<SignalChannel> changes, Ms debounce)
    : path_(std::move(path)), changes_(std::move(changes)), debounce_(debounce) {}

ToolsWatcher::~ToolsWatcher() {
  // Closing wakes a thread that waits on the channel; only a started one needs it.
  if (thread_.joinable()) {
    // The channel is closed first so a thread stuck in send on a full channel returns; the eventfd
    // write then ends its poll. stop_fd_ is closed only after the join because the thread polls
    // it.
    changes_->close();
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

Result<void> ToolsWatcher::start() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return unexpected(files::errno_text(errno));
  return start_thread(thread_, [this] { run(); });
}

void ToolsWatcher::settle(State s, std::string error) {
  std::lock_guard lk(mu_);
  state_ = s;
  error_ = std::move(error);
  cv_.notify_all();
}

bool ToolsWatcher::wait_healthy(Ms limit) {
  std::unique_lock lk(mu_);
  // Returns false both when setup failed and when the state is still Pending at the limit.
  cv_.wait_for(lk, limit, [&] { return state_ != State::Pending; });
  return state_ == State::Healthy;
}

std::string ToolsWatcher::failure() {
  std::lock_guard lk(mu_);
  return error_;
}

void ToolsWatcher::run() {
  // Linux thread names hold at most 15 characters.
  pthread_setname_np(pthread_self(), "wm-mcp-fs-watch");
  int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0) {
    settle(State::Failed, fmt::format("debouncer init: {}", files::errno_text(errno)));
    return;
  }
  // Only writes and the file's own removal matter; our reads (IN_OPEN,
  // IN_ACCESS) must not count as changes.
  const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
  // The watch is on the file itself, so the file must already exist; otherwise the state becomes
  // Failed and failure() reports the text.
  if (::inotify_add_watch(ino, path_.c_str(), mask) < 0) {
    settle(State::Failed, fmt::format("watch {}: {}", path_, files::errno_text(errno)));
    ::close(ino);
    return;
  }
  settle(State::Healthy);

  using Clock = std::chrono::steady_clock;
  bool pending = false;
  Clock::time_point first{}, last{};
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    int timeout = -1;
    if (pending) {
      // Example with a 50 ms debounce: events at 0, 30, 60… ms keep moving last forward, but due
      // is capped at first + 200 ms. ceil prevents waking just before due and spinning.
      auto due = std::min(last + debounce_, first + 4 * debounce_);
      auto left = std::chrono::ceil<Ms>(due - Clock::now()).count();
      // An overdue batch gives a timeout of 0, so poll returns at once and the batch is flushed
      // below.
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    struct pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {ino, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    // Stop is checked before inotify events, so a shutdown wins even when events are waiting.
    if (n > 0 && fds[0].revents) break;
    if (n > 0 && fds[1].revents) {
      bool any = false;
      for (;;) {
        // Drains the non-blocking descriptor until it is empty; the event contents are ignored,
        // only their arrival counts.
        ssize_t got = ::read(ino, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
      }
      if (any) {
        auto now = Clock::now();
        if (!pending) first = now;
        last = now;
        pending = true;
      }
    }
    if (pending) {
      auto now = Clock::now();
      // Checked after every wake-up, including a poll timeout with n == 0.
      if (now >= last + debounce_ || now >= first + 4 * debounce_) {
        pending = false;
        // A full channel holds this thread back; a closed one means the mode ends.
        if (!changes_->send()) break;
      }
    }
  }
  ::close(ino);
}

// --- ToolsPoller ---------------------------------------------------------

ToolsPoller::ToolsPoller(std::string path, std::shared_ptr<SignalChannel> changes, Ms interval)
    : path_(std::move(path)), changes_(std::move(changes)), interval_(interval) {}

ToolsPoller::~ToolsPoller() {
  // Closing wakes a thread that waits on the channel; only a started one needs it.
  if (thread_.joinable()) changes_->close();
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> ToolsPoller::start() {
  last_ = read_text_or_empty(path_);
  return start_thread(thread_, [this] { run(); });
}

void ToolsPoller::run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // wait_for returns true only when stop_ is set; a timeout falls through to the read.
      if (cv_.wait_for(lk, interval_, [&] { return stop_; })) return;
    }
    std::string now = read_text_or_empty(path_);
    // Only the whole text is compared, so a change that is reverted within one interval sends
    // nothing.
    if (now == last_) continue;
    last_ = std::move(now);
    if (!changes_->send()) return;
  }
}

// --- ChangeNotifier ------------------------------------------------------

ChangeNotifier::ChangeNotifier(std::string path, std::shared_ptr<SignalChannel> changes,
                               LineWriter& out, LogFn log)
    : path_(std::move(path)), changes_(std::move(changes)), out_(out), log_(std::move(log)) {}

ChangeNotifier::~ChangeNotifier() {
  // Closing wakes a thread that waits on the channel; only a started one needs it.
  if (thread_.joinable()) changes_->close();
  if (thread_.joinable()) thread_.join();
}

Result<void> ChangeNotifier::start() {
  // The baseline is taken before the thread starts, so the first signal only notifies if the file
  // differs from this copy.
  last_ = read_text_or_empty(path_);
  return start_thread(thread_, [this] { run(); });
}

void ChangeNotifier::run() {
  while (changes_->recv()) {
    std::string now = read_text_or_empty(path_);
    // After the first signal of a change, last_ already matches the file, so later signals for the
    // same change are skipped.
    if (now == last_) continue;
    log_(fmt::format("[bw-mcp-host] tools file changed ({} → {} bytes) — notifying list_changed",
                     last_.size(), now.size()));
    last_ = std::move(now);
    // The CLI asks again at the next change; a failed write is not fatal here.
    (void)out_.write_line(kListChangedLine);
  }
}

}  // namespace wm::mcp
