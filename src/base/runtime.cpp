#include "base/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/log.hpp"

namespace wm {

namespace {
// CPUs this process may run on (its affinity mask), not every CPU of the host.
unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}
}  // namespace

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = std::max(2u, available_cpus());
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

namespace {
void log_escaped(const std::string& name, std::exception_ptr e, bool stop_expected) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (stop_expected && err.code() == asio::error::operation_aborted) return;
    log::error(log::target::daemon, "task {} ended with an exception: {}", name, err.what());
  } catch (const std::exception& ex) {
    log::error(log::target::daemon, "task {} ended with an exception: {}", name, ex.what());
  } catch (...) {
    log::error(log::target::daemon, "task {} ended with an unknown exception", name);
  }
}
}  // namespace

void spawn(Executor ex, Task<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name)](std::exception_ptr e) { log_escaped(name, e, false); });
}

std::function<void()> spawn_abortable(Executor ex, Task<void> task, std::string name) {
  auto strand = asio::make_strand(ex);
  // Emitted only on the task's strand; kept alive until the task has ended.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [signal, name = std::move(name)](std::exception_ptr e) {
                       log_escaped(name, e, true);
                     }));
  return [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Elastic pool: a job gets an idle thread when there is one, else a new thread
// (up to the cap; beyond it jobs queue). Idle threads leave after 10 s.
struct BlockingPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  static constexpr std::size_t kMax = 512;

  void submit(std::function<void()> job) {
    std::unique_lock lk(mu);
    jobs.push_back(std::move(job));
    // Every queued job needs an idle thread of its own: a woken thread counts
    // as idle until it takes its job, so comparing with `idle > 0` alone
    // would queue a second job behind a long first one.
    if (idle >= jobs.size()) {
      cv.notify_one();
      return;
    }
    if (threads >= kMax) return;
    ++threads;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      --threads;
      log::error(log::target::daemon, "blocking pool cannot start a thread: {}", e.what());
    }
  }

  void work() {
    std::unique_lock lk(mu);
    for (;;) {
      if (jobs.empty()) {
        ++idle;
        bool got = cv.wait_for(lk, std::chrono::seconds(10), [this] { return !jobs.empty(); });
        --idle;
        if (!got) {
          --threads;
          return;
        }
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; a stray exception must not kill the thread.
      }
      lk.lock();
    }
  }
};

BlockingPool& BlockingPool::instance() {
  // Never destroyed: detached pool threads may outlive main.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

BlockingPool::Impl* BlockingPool::impl() {
  static Impl* impl = new Impl();
  return impl;
}

void BlockingPool::submit(std::function<void()> job) {
  impl()->submit(std::move(job));
}

}  // namespace wm
