#pragma once
// One sender, many receivers: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind, in which case
// it learns how many it missed (Lagged) and goes on from the oldest value kept.
//
// `Broadcast<T>` is a cheap handle (a shared pointer inside): copies share one
// ring, and the ring closes when the last copy is gone. Hold it by value.
// Receivers then drain what is left and get Closed. Thread-safe.
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "base/waiter.hpp"

namespace wm {

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t capacity) : ring(capacity) {}
    std::mutex mu;
    std::vector<std::optional<T>> ring;  // value with sequence s sits at s % capacity
    std::uint64_t next_seq = 0;          // sequence of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<detail::ParkedPtr> waiters;

    std::uint64_t oldest() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }
  };

  // Closes the ring when the last sender handle is gone.
  struct Life {
    explicit Life(std::size_t capacity) : st(std::make_shared<State>(capacity)) {}
    ~Life() {
      std::vector<detail::ParkedPtr> woken;
      {
        std::lock_guard lk(st->mu);
        st->closed = true;
        woken = detail::take_all(st->waiters);
      }
      detail::wake_all(woken);
    }
    std::shared_ptr<State> st;
  };

 public:
  using Item = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver() = default;  // detached: always Closed
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        sub_ = std::move(o.sub_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next value; Lagged{n} once after falling behind; Closed when the
    // ring is closed and drained. Cancellable (throws operation_aborted; the
    // receiver keeps its place). One recv at a time per receiver. The returned
    // task does not refer to this object.
    Task<Item> recv() { return recv_sub(sub_); }

   private:
    friend class Broadcast;
    struct Sub {
      std::shared_ptr<State> st;
      std::uint64_t cursor = 0;  // sequence of the next value to read; under st->mu
    };
    explicit Receiver(std::shared_ptr<Sub> sub) : sub_(std::move(sub)) {}

    static Task<Item> recv_sub(std::shared_ptr<Sub> sub) {
      if (!sub) co_return Item(Closed{});
      auto st = sub->st;
      for (;;) {
        std::optional<Item> out;
        {
          std::lock_guard lk(st->mu);
          out = take(*st, sub->cursor);
        }
        if (out) co_return std::move(*out);
        auto ec = co_await detail::park(
            st, [&sub](State& s) { return s.next_seq > sub->cursor || s.closed; },
            [](State& s, detail::ParkedPtr p) { s.waiters.push_back(std::move(p)); },
            [](State& s, const detail::ParkedPtr& p) { std::erase(s.waiters, p); });
        if (ec) throw boost::system::system_error(ec);
      }
    }

    // Under the state's mutex.
    static std::optional<Item> take(State& s, std::uint64_t& cursor) {
      const std::uint64_t oldest = s.oldest();
      if (cursor < oldest) {
        Lagged lag{oldest - cursor};
        cursor = oldest;
        return Item(lag);
      }
      if (cursor < s.next_seq) {
        const auto& slot = s.ring[cursor % s.ring.size()];
        if (!slot) std::abort();  // a sequence inside the window always holds a value
        ++cursor;
        return Item(std::in_place_index<0>, *slot);
      }
      if (s.closed) return Item(Closed{});
      return std::nullopt;
    }

    void drop() {
      if (!sub_) return;
      {
        std::lock_guard lk(sub_->st->mu);
        --sub_->st->receivers;
      }
      sub_.reset();
    }

    std::shared_ptr<Sub> sub_;
  };

  // capacity: how many values are kept for slow receivers (at least 1).
  explicit Broadcast(std::size_t capacity) {
    if (capacity == 0) std::abort();
    life_ = std::make_shared<Life>(capacity);
  }

  // Sends to every current receiver; returns how many there are. Never blocks:
  // the oldest value is overwritten when the ring is full.
  std::size_t send(T value) {
    State& s = *life_->st;
    std::vector<detail::ParkedPtr> woken;
    std::optional<T> overwritten;  // destroyed after the mutex is released
    std::size_t receivers = 0;
    {
      std::lock_guard lk(s.mu);
      auto& slot = s.ring[s.next_seq % s.ring.size()];
      overwritten = std::move(slot);
      slot = std::move(value);
      ++s.next_seq;
      receivers = s.receivers;
      woken = detail::take_all(s.waiters);
    }
    detail::wake_all(woken);
    return receivers;
  }

  // A receiver that sees values sent from now on.
  Receiver subscribe() const {
    auto st = life_->st;
    std::lock_guard lk(st->mu);
    ++st->receivers;
    return Receiver(std::make_shared<typename Receiver::Sub>(st, st->next_seq));
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(life_->st->mu);
    return life_->st->receivers;
  }

 private:
  std::shared_ptr<Life> life_;
};

}  // namespace wm
