#pragma once
// Pieces shared by the HTTP providers (Anthropic Messages API, OpenAI,
// Ollama): error-text helpers and the loop that turns a server-sent-event
// body into stream items.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "base/sse.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

// How much of an error response body an error text quotes, in characters.
inline constexpr std::size_t kStatusBodyChars = 500;

// The first kStatusBodyChars characters of a response body, invalid UTF-8
// replaced, for error texts.
std::string status_body_excerpt(std::string_view body);

// `text` with every occurrence of `secret` replaced by "[redacted]". Error
// texts may quote what a server (or a proxy) echoed back, and must never
// carry the API key into logs or replies.
std::string redact_secret(std::string text, std::string_view secret);
ProviderError redact_secret(ProviderError error, std::string_view secret);

inline bool is_success_status(int status) {
  return status >= 200 && status <= 299;
}

// A request that failed before an answer: unavailable when the server could
// not be reached or did not answer in time, else transient. `api` names the
// service in the text ("OpenAI API").
ProviderError http_send_error(const HttpError& e, std::string_view api);

// Sends `req` and checks the answer's status: the open body on 2xx. A send
// failure becomes `http_send_error`, another status `status_error(status,
// body)`. `secret` is removed from every error text, and from the body before
// `status_error` cuts it, so no piece of it survives at the cut.
using StatusErrorFn = ProviderError (*)(int status, std::string_view body);
Task<Result<HttpStream, ProviderError>> open_checked(HttpClient client, HttpRequest req,
                                                     std::string secret, std::string api,
                                                     StatusErrorFn status_error);

// Reads `http` as server-sent events through `state` and sends the items it
// produces, in order, until the state is finished or the consumer has gone
// (then `http` is dropped, which closes the connection). Error items are
// redacted of `secret`. `State` offers:
//   void on_event(const SseEvent&, std::vector<StreamEvent>&);
//   void on_end(std::vector<StreamEvent>&);                    // clean end
//   void on_error(std::string_view, std::vector<StreamEvent>&);  // broken body
//   bool finished() const;  // true after on_end/on_error at the latest
template <class State>
Task<void> pump_sse_stream(std::shared_ptr<HttpStream> http, State state, std::string secret,
                           StreamSink sink) {
  SseParser parser;
  std::vector<SseEvent> events;
  std::vector<StreamEvent> items;
  while (!state.finished()) {
    auto chunk = co_await http->next_chunk();
    if (!chunk) {
      state.on_error(chunk.error().message, items);
    } else if (!*chunk) {
      state.on_end(items);
    } else {
      events.clear();
      auto fed = parser.feed(**chunk, events);
      for (const SseEvent& e : events) {
        state.on_event(e, items);
        if (state.finished()) break;
      }
      if (!fed && !state.finished()) state.on_error(fed.error(), items);
    }
    for (StreamEvent& item : items) {
      if (auto* err = std::get_if<ev::Error>(&item)) {
        err->message = redact_secret(std::move(err->message), secret);
      }
      if (!sink.send(std::move(item))) co_return;
    }
    items.clear();
  }
}

// Reads the rest of a 2xx answer as JSON. A body that breaks off or does not
// parse is a transient error "parse {service} response JSON: …" (redacted).
Task<Result<Json, ProviderError>> read_json_body(HttpStream& http, std::string service,
                                                 std::string secret);

// The event stream of an open answer, read through `State` by a producer
// coroutine (see pump_sse_stream); dropping the stream closes the connection.
template <class State>
EventStream sse_event_stream(Executor ex, HttpStream http, std::string secret, std::string name) {
  auto shared = std::make_shared<HttpStream>(std::move(http));
  return make_event_stream(
      ex,
      [shared, secret = std::move(secret)](StreamSink sink) {
        return pump_sse_stream(shared, State{}, secret, std::move(sink));
      },
      std::move(name));
}

}  // namespace wm
