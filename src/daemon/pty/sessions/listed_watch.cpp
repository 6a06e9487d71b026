/*
 * Tells a caller when the file "<tools file>.listed" beside a tools file may have changed, using
 * inotify. open watches the folder, not the file, so the file's creation, replacement through a
 * rename or deletion is seen as well as writes; it gives nullptr when inotify cannot be set up.
 * changed first reads every queued event and returns when one names the file; otherwise it waits
 * for the descriptor to become readable or for the deadline, and reads again. It returns the same
 * way on a change and on a timeout, so callers must look at the file themselves.
 */
#include "daemon/pty/sessions/listed_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace wm::pty {

using namespace asio::experimental::awaitable_operators;

struct ListedWatch::State {
  explicit State(Executor ex, int fd) : desc(std::move(ex), fd) {}
  // Owns the inotify descriptor and closes it when the watch is destroyed.
  asio::posix::stream_descriptor desc;
  std::string name;  // the listed file's name in the folder
};

ListedWatch::ListedWatch(std::unique_ptr<State> state) : st_(std::move(state)) {}
ListedWatch::~ListedWatch() = default;

Task<std::unique_ptr<ListedWatch>> ListedWatch::open(const std::filesystem::path& tools_path) {
  auto ex = co_await asio::this_coro::executor;
  // Non-blocking, so drain_events stops reading once the queue is empty instead of waiting.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) co_return nullptr;
  auto folder = tools_path.parent_path();
  // A bare file name has an empty parent: the current folder is meant.
  if (folder.empty()) folder = ".";
  const uint32_t mask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE;
  if (::inotify_add_watch(fd, folder.c_str(), mask) < 0) {
    ::close(fd);
    co_return nullptr;
  }
  auto state = std::make_unique<State>(ex, fd);
  state->name = tools_path.filename().string() + ".listed";
  co_return std::unique_ptr<ListedWatch>(new ListedWatch(std::move(state)));
}

namespace {

// Reads every queued event; whether one named `name`.
bool drain_events(int fd, const std::string& name) {
  alignas(struct inotify_event) char buf[4096];
  bool ours = false;
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN (the queue is empty), another error or end of data all end the draining.
    if (got <= 0) return ours;
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      // Events carry a name only for entries inside the watched folder; the folder's own events
      // have len 0.
      if (ev->len > 0 && name == ev->name) ours = true;
      // Each event is its header followed by `len` bytes of NUL-padded name.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

}  // namespace

Task<void> ListedWatch::changed(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Drained before waiting, so events already queued count and the descriptor does not stay
    // readable on old events.
    if (drain_events(st_->desc.native_handle(), st_->name)) co_return;
    if (Clock::now() >= deadline) co_return;
    asio::steady_timer timer(ex, deadline);
    auto readable = st_->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(readable) || std::move(expired));
    // Index 1 is the timer: the deadline passed first.
    if (first.index() == 1) co_return;
  }
}

}  // namespace wm::pty
