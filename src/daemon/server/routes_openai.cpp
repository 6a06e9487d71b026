/*
 * Handles OpenAI-style chat completions. The request is translated into create params, waits for
 * the seeding latch, and then goes through the provider cascade, either streamed or whole. A
 * streamed reply wraps the provider's event stream in OpenAiChunkSource, which passes each event
 * to openai_chunk_for_event and emits a data line only for events that map to a chunk. Failures
 * become OpenAI-shaped error bodies: 400 for a bad request, 503 while initializing, and whatever
 * status openai_provider_error picks for provider failures.
 */
#include "daemon/server/routes_openai.hpp"

#include <optional>
#include <utility>

#include "base/uuid.hpp"
#include "daemon/providers/cascade.hpp"
#include "daemon/server/messages.hpp"
#include "daemon/state/seeding_latch.hpp"

namespace wm::server {

namespace {

class OpenAiChunkSource final : public BodySource {
 public:
  explicit OpenAiChunkSource(OpenAiStreamState state) : state_(std::move(state)) {}

  Task<std::optional<std::string>> next() override {
    // Loops because some provider events map to no chunk. Those events are skipped rather than
    // ending the body; only the end of the provider stream ends it.
    for (;;) {
      auto event = co_await state_.stream.next();
      if (!event) co_return std::nullopt;
      if (auto data = openai_chunk_for_event(state_, *event)) co_return sse_data(*data);
    }
  }

 private:
  OpenAiStreamState state_;
};

}  // namespace

std::string sse_data(std::string_view data) {
  std::string out;
  // Reserves room for the 6-byte "data: " prefix and the 2-byte terminator. For example, data "{}"
  // gives "data: {}\n\n", which is 10 bytes.
  out.reserve(data.size() + 8);
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

std::unique_ptr<BodySource> openai_chunk_source(OpenAiStreamState state) {
  return std::make_unique<OpenAiChunkSource>(std::move(state));
}

Task<Response> chat_completions(AppState state, Request req) {
  auto translated = openai_request_to_create_params(req.json);
  if (!translated) {
    co_return Response::json(400, openai_error_json(translated.error(), "invalid_request_error"));
  }
  // Awaited as its own statement: g++ 12 miscompiles a co_await inside a condition.
  // The call's arguments are made before the await, so no temporary with a
  // destructor lives across it (g++ 12 can destroy such a one twice).
  auto latch_wait = wait_seeding_latch(state.seeding_rx, state.seeding_wait);
  auto latch = co_await std::move(latch_wait);
  if (!latch) {
    co_return Response::json(
        503, openai_error_json("daemon initializing: " + latch.error(), "initializing"));
  }

  WmHeaders wm = read_wm_headers(req.headers);
  // Without a session header a fresh id is made, so the call shares no session with any other
  // call.
  std::string session_key = wm.session_id ? *wm.session_id : new_uuid_v4();
  std::string call_id = new_uuid_v4();
  // The job is registered before the provider runs, so GET /v1/jobs/:id can find it from the
  // start.
  if (state.jobs) state.jobs->insert(call_id, session_key);

  std::string completion_id = std::move(translated->completion_id);
  // The model and the stream flag are read here because the params are moved into preq just below.
  const std::optional<std::string> request_model = translated->params.model;
  const bool streamed = translated->params.stream.value_or(false);
  ProviderRequest preq;
  preq.params = std::move(translated->params);
  preq.timeout_ms = wm.timeout_ms;
  preq.session_id = std::move(session_key);
  preq.call_id = std::move(call_id);
  preq.render_mode = wm.render_mode;
  // No key of the client's: nothing could reach this CLI again, so none is kept.
  preq.stateless = wm.stateless || !wm.session_id;
  // A state without providers uses a default-built Cascade.
  Cascade cascade = state.providers ? *state.providers : Cascade();

  if (streamed) {
    auto opening = cascade_stream(std::move(preq), std::move(cascade), wm.provider);
    auto opened = co_await std::move(opening);
    if (!opened) {
      OpenAiErrorReply err = openai_provider_error(opened.error());
      co_return Response::json(err.status, err.body);
    }
    OpenAiStreamState stream_state = new_openai_stream_state(
        std::move(completion_id), request_model.value_or(std::string(kDefaultChunkModel)));
    stream_state.stream = std::move(opened->stream);
    co_return Response::event_stream(openai_chunk_source(std::move(stream_state)));
  }

  auto completing = cascade_complete(std::move(preq), std::move(cascade), wm.provider);
  auto result = co_await std::move(completing);
  if (!result) {
    OpenAiErrorReply err = openai_provider_error(result.error());
    co_return Response::json(err.status, err.body);
  }
  co_return Response::json(
      200, openai_completion_json(completion_id, result->record, request_model, unix_time_secs()));
}

}  // namespace wm::server
