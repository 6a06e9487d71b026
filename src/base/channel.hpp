#pragma once
// Unbounded multi-producer, single-consumer queue. Senders may be coroutines or
// plain threads. The channel closes when the last sender is gone, and the
// receiver still gets every item buffered before that. When the receiver is
// gone, send() returns false so producers notice.
//
//   auto [tx, rx] = make_channel<Chunk>();
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "base/waiter.hpp"

namespace wm {

template <class T>
using RecvResult = std::variant<T, Timeout, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<ParkedPtr> waiters;
};
}  // namespace detail

template <class T>
class Sender {
  using State = detail::ChannelState<T>;

 public:
  Sender() = default;  // detached: send() returns false
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value`; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!st_) return false;
    std::vector<detail::ParkedPtr> woken;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->items.push_back(std::move(value));
      woken = detail::take_all(st_->waiters);
    }
    detail::wake_all(woken);
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    std::vector<detail::ParkedPtr> woken;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) woken = detail::take_all(st_->waiters);
    }
    detail::wake_all(woken);
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
  using State = detail::ChannelState<T>;

 public:
  Receiver() = default;  // detached: closed and empty
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next item; nullopt only when every sender is gone and the queue is
  // drained. Cancellable: a cancelled wait throws operation_aborted and leaves
  // the queue as it was. To bound the wait use recv_until, not `recv() ||
  // timer`: that race can drop an item recv() had already taken.
  // The returned tasks do not refer to this object.
  Task<std::optional<T>> recv() { return recv_state(st_); }

  // Like recv(), but gives up at `deadline`. An item that arrives as the
  // deadline passes stays queued or is returned, never lost or doubled.
  Task<RecvResult<T>> recv_until(Clock::time_point deadline) {
    return recv_until_state(st_, deadline);
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    return pop(*st_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  static Task<std::optional<T>> recv_state(std::shared_ptr<State> st) {
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (auto v = pop(*st)) co_return std::move(v);
        if (st->senders == 0) co_return std::nullopt;
      }
      auto ec = co_await park(st, std::nullopt);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  static Task<RecvResult<T>> recv_until_state(std::shared_ptr<State> st,
                                              Clock::time_point deadline) {
    if (!st) co_return RecvResult<T>(Closed{});
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (auto v = pop(*st)) co_return RecvResult<T>(std::in_place_index<0>, std::move(*v));
        if (st->senders == 0) co_return RecvResult<T>(Closed{});
      }
      if (Clock::now() >= deadline) co_return RecvResult<T>(Timeout{});
      auto ec = co_await park(st, deadline);
      if (ec == asio::error::timed_out) {
        std::lock_guard lk(st->mu);
        if (auto v = pop(*st)) co_return RecvResult<T>(std::in_place_index<0>, std::move(*v));
        if (st->senders == 0) co_return RecvResult<T>(Closed{});
        co_return RecvResult<T>(Timeout{});
      }
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // Under the state's mutex.
  static std::optional<T> pop(State& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }

  static Task<boost::system::error_code> park(std::shared_ptr<State> st,
                                              std::optional<Clock::time_point> deadline) {
    return detail::park(
        std::move(st), [](State& s) { return !s.items.empty() || s.senders == 0; },
        [](State& s, detail::ParkedPtr p) { s.waiters.push_back(std::move(p)); },
        [](State& s, const detail::ParkedPtr& p) { std::erase(s.waiters, p); }, deadline);
  }

  void drop() {
    if (!st_) return;
    std::deque<T> left;  // destroyed after the mutex is released
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      left.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace wm
