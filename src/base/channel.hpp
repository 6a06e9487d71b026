#pragma once
// Multi-producer, single-consumer queue. Senders may be coroutines or plain
// threads. The channel closes when the last sender is gone, and the receiver
// still gets every item buffered before that. When the receiver is gone,
// send() returns false so producers notice.
//
//   auto [tx, rx] = make_channel<Chunk>();
//
// With a capacity, `send_wait` waits while that many items are queued (plain
// `send` never waits and ignores the bound).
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
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0);

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<ParkedPtr> waiters;       // the receiver
  std::vector<ParkedPtr> send_waiters;  // senders waiting for room

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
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

  // Queues `value`, waiting while the channel is at its capacity; false when
  // the receiver is gone (the value is dropped). Cancellable (throws
  // operation_aborted, nothing queued). Keeps a sender of its own while it
  // waits, so the channel stays open until the item is queued.
  Task<bool> send_wait(T value) { return send_wait_impl(*this, std::move(value)); }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}

  static Task<bool> send_wait_impl(Sender self, T value) {
    auto st = self.st_;
    if (!st) co_return false;
    for (;;) {
      std::vector<detail::ParkedPtr> woken;
      bool queued = false;
      {
        std::lock_guard lk(st->mu);
        if (!st->receiver_alive) co_return false;
        if (st->has_room()) {
          st->items.push_back(std::move(value));
          woken = detail::take_all(st->waiters);
          queued = true;
        }
      }
      if (queued) {
        detail::wake_all(woken);
        co_return true;
      }
      auto ec = co_await detail::park(
          st, [](State& s) { return !s.receiver_alive || s.has_room(); },
          [](State& s, detail::ParkedPtr p) { s.send_waiters.push_back(std::move(p)); },
          [](State& s, const detail::ParkedPtr& p) { std::erase(s.send_waiters, p); });
      if (ec) throw boost::system::system_error(ec);
    }
  }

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
    std::optional<T> v;
    poll(*st_, v);
    return v;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  static Task<std::optional<T>> recv_state(std::shared_ptr<State> st) {
    if (!st) co_return std::nullopt;
    for (;;) {
      std::optional<T> v;
      auto got = poll(*st, v);
      if (got != Polled::Empty) co_return std::move(v);
      auto ec = co_await park(st, std::nullopt);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  static Task<RecvResult<T>> recv_until_state(std::shared_ptr<State> st,
                                              Clock::time_point deadline) {
    if (!st) co_return RecvResult<T>(Closed{});
    for (;;) {
      std::optional<T> v;
      auto got = poll(*st, v);
      if (got == Polled::Item) co_return RecvResult<T>(std::in_place_index<0>, std::move(*v));
      if (got == Polled::Closed) co_return RecvResult<T>(Closed{});
      if (Clock::now() >= deadline) co_return RecvResult<T>(Timeout{});
      auto ec = co_await park(st, deadline);
      if (ec == asio::error::timed_out) {
        got = poll(*st, v);
        if (got == Polled::Item) co_return RecvResult<T>(std::in_place_index<0>, std::move(*v));
        if (got == Polled::Closed) co_return RecvResult<T>(Closed{});
        co_return RecvResult<T>(Timeout{});
      }
      if (ec) throw boost::system::system_error(ec);
    }
  }

  enum class Polled { Item, Closed, Empty };

  // Takes the front item into `out`, waking senders that wait for room.
  static Polled poll(State& s, std::optional<T>& out) {
    std::vector<detail::ParkedPtr> woken;
    Polled got = Polled::Empty;
    {
      std::lock_guard lk(s.mu);
      if (!s.items.empty()) {
        out.emplace(std::move(s.items.front()));
        s.items.pop_front();
        woken = detail::take_all(s.send_waiters);
        got = Polled::Item;
      } else if (s.senders == 0) {
        got = Polled::Closed;
      }
    }
    detail::wake_all(woken);
    return got;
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
    std::vector<detail::ParkedPtr> woken;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      left.swap(st_->items);
      woken = detail::take_all(st_->send_waiters);
    }
    detail::wake_all(woken);
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace wm
