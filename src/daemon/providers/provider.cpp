/*
 * Names provider error kinds and implements the single-consumer stream on top of a channel. Every
 * sink copy shares one `StreamShared` holding the sender, and the consumer's `EventStreamImpl`
 * holds the receiver, the abandon hook and the ended flag. Both sides share a `StreamLink` flag
 * that the consumer sets when it drops an unfinished stream. That makes later sends fail, and the
 * consumer's side then runs the hook, which `make_event_stream` sets to abort the spawned
 * producer. The channel closes when `close()` resets the sender or the last sink copy is
 * destroyed.
 */
#include "daemon/providers/provider.hpp"

#include <atomic>
#include <mutex>

#include "base/channel.hpp"
#include "base/log.hpp"

namespace wm {

std::string_view provider_error_kind_name(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::Unavailable:
      return "unavailable";
    case ProviderErrorKind::Refused:
      return "refused";
    case ProviderErrorKind::Transient:
      return "transient";
  }
  // Reached only for a value outside the named kinds.
  std::abort();
}

std::string ProviderError::to_string() const {
  std::string out(provider_error_kind_name(kind));
  out += ": ";
  out += message;
  return out;
}

namespace detail {

// Set once the consumer has dropped the stream; seen by every sink copy.
struct StreamLink {
  std::atomic<bool> gone{false};
};

struct StreamShared {
  std::shared_ptr<StreamLink> link;
  std::mutex mu;
  // Destroying the sender ends the channel for every sink copy.
  std::optional<Sender<StreamEvent>> tx;  // reset by close()
};

struct EventStreamImpl {
  std::shared_ptr<StreamLink> link;
  Receiver<StreamEvent> rx;
  std::mutex mu;
  std::function<void()> hook;      // guarded by mu
  // Lets next() and ended() answer without touching the receiver once the end has been read.
  std::atomic<bool> ended{false};  // the end has been read
};

}  // namespace detail

// --- StreamSink -------------------------------------------------------------

bool StreamSink::send(StreamEvent event) const {
  // The flag is checked before locking, so sends after abandonment fail without taking the mutex.
  if (!shared_ || shared_->link->gone.load(std::memory_order_acquire)) return false;
  std::lock_guard lk(shared_->mu);
  if (!shared_->tx) return false;
  return shared_->tx->send(std::move(event));
}

bool StreamSink::abandoned() const {
  return !shared_ || shared_->link->gone.load(std::memory_order_acquire);
}

void StreamSink::close() {
  if (!shared_) return;
  // The sender is moved out under the lock and destroyed after the lock is released.
  std::optional<Sender<StreamEvent>> tx;  // dropped outside the lock
  {
    std::lock_guard lk(shared_->mu);
    tx.swap(shared_->tx);
  }
}

// --- EventStream ------------------------------------------------------------

EventStream::EventStream() = default;
EventStream::EventStream(EventStream&&) noexcept = default;

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced is abandoned first, so its producer sees the drop.
    abandon();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

EventStream::~EventStream() {
  abandon();
}

void EventStream::abandon() {
  // Moving impl_ out makes a second call a no-op.
  auto impl = std::move(impl_);
  if (!impl) return;
  // A stream whose end was read is not treated as abandoned: the flag stays clear and the hook
  // does not run.
  if (impl->ended.load(std::memory_order_acquire)) return;
  impl->link->gone.store(true, std::memory_order_release);
  std::function<void()> hook;
  {
    std::lock_guard lk(impl->mu);
    // Taking the hook under the lock means it runs at most once.
    hook.swap(impl->hook);
  }
  if (hook) hook();
  // A pending next() keeps the receiver alive until it returns; otherwise
  // the receiver and any buffered items go with `impl` here.
}

void EventStream::on_abandon(std::function<void()> hook) {
  // On an ended-by-default or moved-from stream, the hook is discarded.
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  impl_->hook = std::move(hook);
}

bool EventStream::ended() const {
  return !impl_ || impl_->ended.load(std::memory_order_acquire);
}

namespace {

// Taking impl by value keeps the receiver alive while waiting, even if the stream is dropped
// meanwhile.
Task<StreamNext> next_until(std::shared_ptr<detail::EventStreamImpl> impl,
                            Clock::time_point deadline) {
  if (!impl || impl->ended.load(std::memory_order_acquire)) co_return StreamEnd{};
  auto r = co_await impl->rx.recv_until(deadline);
  if (auto* event = std::get_if<StreamEvent>(&r)) co_return StreamNext(std::move(*event));
  // A timeout leaves the ended flag clear, so the next call waits again.
  if (std::holds_alternative<Timeout>(r)) co_return StreamTimeout{};
  // Any other result means the channel closed.
  impl->ended.store(true, std::memory_order_release);
  co_return StreamEnd{};
}

Task<std::optional<StreamEvent>> next_item(std::shared_ptr<detail::EventStreamImpl> impl) {
  if (!impl || impl->ended.load(std::memory_order_acquire)) co_return std::nullopt;
  auto r = co_await impl->rx.recv();
  // Marks the stream ended when the channel closes.
  if (!r) impl->ended.store(true, std::memory_order_release);
  co_return r;
}

}  // namespace

Task<StreamNext> EventStream::next(Clock::time_point deadline) {
  return next_until(impl_, deadline);
}

Task<std::optional<StreamEvent>> EventStream::next() {
  return next_item(impl_);
}

// --- Factories --------------------------------------------------------------

std::pair<StreamSink, EventStream> make_stream_pair() {
  auto [tx, rx] = make_channel<StreamEvent>();
  // One link is shared by the sink and the stream so both see the abandoned state.
  auto link = std::make_shared<detail::StreamLink>();
  StreamSink sink;
  sink.shared_ = std::make_shared<detail::StreamShared>();
  sink.shared_->link = link;
  sink.shared_->tx.emplace(std::move(tx));
  EventStream stream;
  stream.impl_ = std::make_shared<detail::EventStreamImpl>();
  stream.impl_->link = std::move(link);
  stream.impl_->rx = std::move(rx);
  return {std::move(sink), std::move(stream)};
}

namespace {

// Keeps the producer callable (and so a lambda's captures) alive for as long
// as the coroutine it returned runs.
Task<void> run_producer(StreamProducer producer, StreamSink sink) {
  co_await producer(std::move(sink));
}

}  // namespace

EventStream make_event_stream(Executor ex, StreamProducer producer, std::string name) {
  auto [sink, stream] = make_stream_pair();
  // The abort callable becomes the abandon hook, so dropping the stream cancels the producer; the
  // name labels it in logs.
  auto abort = spawn_abortable(ex, run_producer(std::move(producer), std::move(sink)),
                               "stream producer " + name);
  stream.on_abandon(std::move(abort));
  return std::move(stream);
}

}  // namespace wm
