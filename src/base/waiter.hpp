#pragma once
// Parking of coroutines on the project's own mutex, channels and latch, and the
// result tags their receive operations share.
//
// Each primitive keeps its state in a shared object with a `std::mutex mu` and
// a queue of parked waits. A parked wait is completed by whoever takes it out
// of that queue (a wake-up, a cancellation, a deadline), always under `mu`, so
// it completes exactly once; the completion itself is posted to the waiter's
// executor after `mu` is released, never run inline. From a thread outside the
// waiter's io_context (a blocking job, a reader thread) it goes through that
// context's own queue, so that no such thread is left holding the waiter's
// executor once the waiter may resume.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wm {

namespace asio = boost::asio;

// Every sender is gone and nothing is left to receive.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// The deadline passed before anything arrived.
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
// A broadcast receiver fell behind: `n` values were overwritten before it read
// them and are skipped.
struct Lagged {
  std::uint64_t n = 0;
  bool operator==(const Lagged&) const = default;
};

namespace detail {

// One suspended wait. `queued` and `early` are guarded by the owner's mutex.
// A parked wait does not count as outstanding work of its io_context: run the
// context with a work guard (Runtime does). Tracking it here would release
// the work on a foreign thread after the wake-up, racing the context's end.
class Parked {
 public:
  template <class Handler>
  explicit Parked(Handler&& h)
      : ex_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h)),
                         asio::execution::outstanding_work.untracked)),
        handler_(std::forward<Handler>(h)) {}

  // Resumes the waiter through its own executor. Call without the owner's
  // mutex held, once, after taking the wait out of the owner's queue.
  void complete(boost::system::error_code ec) {
    if (!handler_) std::abort();  // completed twice
    // Keep nothing of the waiter's executor: the wait may be dropped later,
    // on any thread.
    auto ex = std::move(ex_);
    auto resume = [h = std::move(handler_), ec]() mutable { std::move(h)(ec); };
    // Every executor here is an io_context's (a Runtime's, the relay's).
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    if (!io.get_executor().running_in_this_thread()) {
      // Off the context's threads the executor travels through its own queue:
      // the copies a post to a strand leaves on this thread could be the
      // strand's last, dropped after the runtime is gone.
      asio::post(io, [ex = std::move(ex), resume = std::move(resume)]() mutable {
        asio::dispatch(ex, std::move(resume));
      });
      return;
    }
    asio::post(ex, std::move(resume));
  }

  bool queued = false;                             // in the owner's queue
  std::optional<boost::system::error_code> early;  // cancelled or expired before it was queued

 private:
  asio::any_io_executor ex_;
  asio::any_completion_handler<void(boost::system::error_code)> handler_;
};

using ParkedPtr = std::shared_ptr<Parked>;

// Takes `p` out of the owner's queue on a cancellation or a deadline and
// completes it with `ec`; does nothing when a wake-up came first.
template <class Owner, class Erase>
void abandon(const std::shared_ptr<Owner>& owner, const ParkedPtr& p, Erase& erase,
             boost::system::error_code ec) {
  {
    std::lock_guard lk(owner->mu);
    if (!p->queued) {
      if (!p->early) p->early = ec;
      return;
    }
    erase(*owner, p);
    p->queued = false;
  }
  p->complete(ec);
}

// Suspends the calling coroutine until the owner wakes it. Under the owner's
// mutex, `ready(owner)` is checked first (true: no wait at all), else
// `push(owner, p)` queues the wait; `erase(owner, p)` removes it again. Returns
// success for a wake-up, operation_aborted when the wait was cancelled, and
// timed_out when `deadline` passed first.
template <class Owner, class Ready, class Push, class Erase>
asio::awaitable<boost::system::error_code> park(
    std::shared_ptr<Owner> owner, Ready ready, Push push, Erase erase,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  std::optional<asio::steady_timer> timer;
  if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto p = std::make_shared<Parked>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([owner, p, erase](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            // The resumed coroutine clears its slot, destroying this handler,
            // possibly on another thread while it still runs: work on copies.
            auto keep_owner = owner;
            auto keep_p = p;
            auto keep_erase = erase;
            abandon(keep_owner, keep_p, keep_erase, asio::error::operation_aborted);
          });
        }
        if (timer) {
          timer->async_wait([owner, p, erase](boost::system::error_code e) mutable {
            if (!e) abandon(owner, p, erase, asio::error::timed_out);
          });
        }
        // Once `p` is queued the coroutine may resume on another thread: touch
        // only locals from here on.
        std::optional<boost::system::error_code> now;
        {
          std::lock_guard lk(owner->mu);
          if (p->early) {
            now = *p->early;
          } else if (ready(*owner)) {
            now = boost::system::error_code{};
          } else {
            push(*owner, p);
            p->queued = true;
          }
        }
        if (now) p->complete(*now);
      },
      token);
  co_return ec;
}

// Completes every wait taken out of a queue (call after releasing the mutex).
template <class Container>
void wake_all(Container& taken, boost::system::error_code ec = {}) {
  for (auto& p : taken) p->complete(ec);
}

// Moves every queued wait out of `queue` (call under the owner's mutex).
template <class Container>
Container take_all(Container& queue) {
  Container out;
  out.swap(queue);
  for (auto& p : out) p->queued = false;
  return out;
}

}  // namespace detail
}  // namespace wm
