#pragma once
// The model back-end interface and the records that cross it: the internal
// request (Anthropic Messages shaped), the whole answer, the stream items, and
// the pull-style stream that carries them from a producer to one consumer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm {

// ---------------------------------------------------------------------------
// Provider family and health

// The number orders the cascade (ascending, stable).
enum class ProviderKind : uint8_t { ClaudeCli = 1, AnthropicApi = 2, OpenAi = 3, Ollama = 4 };

struct ProviderHealth {
  enum class State : uint8_t { Up, Degraded, Down };
  State state = State::Up;
  std::string reason;  // empty for Up

  static ProviderHealth up() { return {}; }
  static ProviderHealth degraded(std::string reason) {
    return {State::Degraded, std::move(reason)};
  }
  static ProviderHealth down(std::string reason) { return {State::Down, std::move(reason)}; }

  bool is_up() const { return state == State::Up; }
  bool is_degraded() const { return state == State::Degraded; }
  bool is_down() const { return state == State::Down; }
  friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

// ---------------------------------------------------------------------------
// Provider errors

enum class ProviderErrorKind : uint8_t { Unavailable = 0, Refused = 1, Transient = 2 };

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::Transient;
  std::string message;

  static ProviderError unavailable(std::string m) {
    return {ProviderErrorKind::Unavailable, std::move(m)};
  }
  static ProviderError refused(std::string m) { return {ProviderErrorKind::Refused, std::move(m)}; }
  static ProviderError transient(std::string m) {
    return {ProviderErrorKind::Transient, std::move(m)};
  }

  // "unavailable: {}", "refused: {}" or "transient: {}" with the message.
  std::string to_string() const;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// "unavailable", "refused" or "transient".
std::string_view provider_error_kind_name(ProviderErrorKind kind);

// ---------------------------------------------------------------------------
// The internal request

struct CreateMessage {
  std::string role;
  Json content;  // any JSON value, kept unchanged
  friend bool operator==(const CreateMessage&, const CreateMessage&) = default;
};

struct CreateParams {
  std::optional<std::string> model;
  std::optional<uint64_t> max_tokens;
  std::vector<CreateMessage> messages;
  std::optional<std::string> system;
  std::optional<bool> stream;
  std::optional<std::vector<Json>> tools;  // tool definitions, unchanged
  friend bool operator==(const CreateParams&, const CreateParams&) = default;
};

struct ProviderRequest {
  CreateParams params;
  std::optional<uint64_t> timeout_ms;  // the caller's time limit for the call
  std::string session_id;              // session key of the CLI pool
  std::string call_id;                 // key of the call's JobStatus
  std::optional<std::string> render_mode;
  bool stateless = false;  // evict the CLI session after the call
  friend bool operator==(const ProviderRequest&, const ProviderRequest&) = default;
};

// ---------------------------------------------------------------------------
// The whole answer

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  Json input;
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
using ContentBlock = std::variant<TextBlock, ToolUseBlock>;

struct MessageRecord {
  std::string id;
  std::vector<ContentBlock> content;
  std::string model;
  std::string stop_reason;
  std::string provider;
  std::string transcript;
  std::string type = "message";
  std::string role = "assistant";
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t latency_ms = 0;
  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// ---------------------------------------------------------------------------
// Stream items (they mirror the Anthropic streaming events)

namespace ev {
struct MessageStart {
  std::string id;
  std::string model;
  std::string daemon_call_id;  // empty when the producer does not know it
  uint64_t input_tokens = 0;
  friend bool operator==(const MessageStart&, const MessageStart&) = default;
};
struct TextBlockStart {
  uint32_t index = 0;
  friend bool operator==(const TextBlockStart&, const TextBlockStart&) = default;
};
struct TextDelta {
  std::string text;
  uint32_t index = 0;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolUseStart {
  std::string id;
  std::string name;
  uint32_t index = 0;
  friend bool operator==(const ToolUseStart&, const ToolUseStart&) = default;
};
struct InputJsonDelta {
  std::string partial_json;
  uint32_t index = 0;
  friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
};
struct BlockStop {
  uint32_t index = 0;
  friend bool operator==(const BlockStop&, const BlockStop&) = default;
};
struct MessageDelta {
  std::string stop_reason;
  uint64_t output_tokens = 0;
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};
struct MessageStop {
  friend bool operator==(const MessageStop&, const MessageStop&) = default;
};
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace ev

using StreamEvent =
    std::variant<ev::MessageStart, ev::TextBlockStart, ev::TextDelta, ev::ToolUseStart,
                 ev::InputJsonDelta, ev::BlockStop, ev::MessageDelta, ev::MessageStop, ev::Error>;

// ---------------------------------------------------------------------------
// The stream

// Results of EventStream::next(deadline).
struct StreamEnd {
  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
struct StreamTimeout {
  friend bool operator==(const StreamTimeout&, const StreamTimeout&) = default;
};
using StreamNext = std::variant<StreamEvent, StreamEnd, StreamTimeout>;

namespace detail {
struct StreamShared;
struct EventStreamImpl;
}  // namespace detail

class EventStream;

// The producing end. Copyable; every copy feeds the same stream, and the
// stream ends (after its buffered items) when the last copy is gone. Safe to
// use from any thread.
class StreamSink {
 public:
  StreamSink() = default;  // detached: send() returns false
  // Queues one item; false when the consumer has dropped the stream (the
  // producer should then stop and clean up). Never blocks.
  bool send(StreamEvent event) const;
  // True once the consumer has dropped the stream.
  bool abandoned() const;
  // Ends the stream for every copy of this sink; later sends return false.
  void close();

 private:
  friend std::pair<StreamSink, EventStream> make_stream_pair();
  std::shared_ptr<detail::StreamShared> shared_;
};

// The consuming end: move-only, one consumer. Destroying it (or calling
// abandon()) abandons the call: the producer's sends fail, the abandon hook
// runs, and a producer task started by make_event_stream is cancelled. It owns
// everything it uses, so it may outlive the provider and the request.
class EventStream {
 public:
  EventStream();  // an already ended stream
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The next item, the end, or StreamTimeout when `deadline` passes first.
  // A timeout loses nothing: an item that arrives at the same instant is
  // returned by the next call. Honours cancellation of the awaiting task.
  Task<StreamNext> next(Clock::time_point deadline);
  // The next item, or nullopt at the end.
  Task<std::optional<StreamEvent>> next();

  // Runs `hook` once when the stream is abandoned (dropped before its end was
  // read). Runs on the dropping thread, so it must not block. A later call
  // replaces the hook.
  void on_abandon(std::function<void()> hook);

  // Drops the stream now (as the destructor would).
  void abandon();

  // True once next() has returned the end.
  bool ended() const;

 private:
  friend std::pair<StreamSink, EventStream> make_stream_pair();
  std::shared_ptr<detail::EventStreamImpl> impl_;
};

// A connected producer/consumer pair (for producers on threads of their own,
// such as an HTTP client's transfer thread).
std::pair<StreamSink, EventStream> make_stream_pair();

// A stream whose producer is a coroutine. The producer runs on a strand of
// `ex`; it receives the sink by value and the stream ends when it returns.
// `producer` (a callable, captures included) stays alive until the coroutine
// has finished. Dropping the stream cancels the producer at its current await
// (terminal cancellation); an exception escaping the producer is logged under
// `name` and ends the stream.
using StreamProducer = std::function<Task<void>(StreamSink)>;
EventStream make_event_stream(Executor ex, StreamProducer producer,
                              std::string name = "event-stream");

// ---------------------------------------------------------------------------
// The back-end interface

// Shared between the cascade and every caller; used from many tasks at once
// and keeps no per-call state. Every coroutine takes its request by value.
class Provider {
 public:
  virtual ~Provider() = default;
  // Fixed identifier: "claude-cli", "anthropic-api", "openai" or "ollama".
  virtual std::string_view name() const = 0;
  virtual ProviderKind kind() const = 0;
  // Never fails; bounds its own duration.
  virtual Task<ProviderHealth> probe() = 0;
  virtual Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest request) = 0;
  // An error only when the stream cannot be opened; once open, failures
  // travel inside the stream.
  virtual Task<Result<EventStream, ProviderError>> stream(ProviderRequest request) = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

}  // namespace wm
