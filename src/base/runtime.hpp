#pragma once
// The async runtime: one io_context run by N worker threads, a task wrapper
// that logs escaping exceptions, and an elastic blocking pool for work that
// blocks (child processes, directory scans).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/waiter.hpp"

namespace wm {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  // workers == 0: one per CPU available to the process, at least 2.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();  // stops the context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the workers and blocks the calling thread until it ends.
  // An exception escaping the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

 private:
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Starts a detached task. An exception that escapes it is logged (target
// "wendmoor_app::daemon", level error, with `name`), never swallowed.
void spawn(Executor ex, Task<void> task, std::string name);

// Starts a detached task on a strand of its own that may be stopped from any
// thread: the returned function asks it to stop at its next wait (terminal
// cancellation) and does nothing once the task has ended. An escaping
// exception other than that stop is logged like `spawn`'s.
std::function<void()> spawn_abortable(Executor ex, Task<void> task, std::string name);

// Awaitable sleep; honours cancellation.
Task<void> sleep_for(std::chrono::milliseconds d);

// The process-wide elastic blocking pool (up to 512 threads; idle threads
// exit after a while).
class BlockingPool {
 public:
  static BlockingPool& instance();
  void submit(std::function<void()> job);
  std::size_t max_threads() const { return 512; }

 private:
  BlockingPool() = default;
  struct Impl;
  Impl* impl();
};

namespace detail {
// Result of a blocking job, shared between the job and its awaiting task.
// No Asio object lives here: the job may end after the runtime is gone.
template <class T>
struct BlockingSlot {
  std::mutex mu;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::vector<ParkedPtr> waiters;  // the awaiting task, while it waits
};
}  // namespace detail

// Runs `fn` on the blocking pool and waits for it. If `limit` is given and
// passes first, returns nullopt at once; the job runs on, its late result is
// dropped. An exception thrown by `fn` is rethrown in the caller. Cancelling
// the wait throws operation_aborted; the job runs on.
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) Task<std::optional<R>> run_blocking(
    F fn, std::optional<std::chrono::milliseconds> limit = {}) {
  using Slot = detail::BlockingSlot<R>;
  auto slot = std::make_shared<Slot>();
  // Shared, so that a move-only `fn` fits in the pool's std::function.
  auto job = std::make_shared<F>(std::move(fn));
  BlockingPool::instance().submit([slot, job]() {
    std::optional<R> v;
    std::exception_ptr err;
    try {
      v.emplace((*job)());
    } catch (...) {
      err = std::current_exception();
    }
    std::vector<detail::ParkedPtr> woken;
    {
      std::lock_guard lk(slot->mu);
      slot->value = std::move(v);
      slot->error = err;
      slot->done = true;
      woken = detail::take_all(slot->waiters);
    }
    detail::wake_all(woken);
  });
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  auto ec = co_await detail::park(
      slot, [](Slot& s) { return s.done; },
      [](Slot& s, detail::ParkedPtr p) { s.waiters.push_back(std::move(p)); },
      [](Slot& s, const detail::ParkedPtr& p) { std::erase(s.waiters, p); }, deadline);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  std::lock_guard lk(slot->mu);
  if (!slot->done) co_return std::nullopt;  // limit passed
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(slot->value);
}

}  // namespace wm
