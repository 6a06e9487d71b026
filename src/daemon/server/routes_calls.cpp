/*
 * Serves the recorded-call routes: a copy of the in-memory recent-call list, clearing that list
 * together with the call files, the lifetime cost total read from those files, and a server-sent
 * event stream. The stream is fed by one subscription to the activity channel. ActivitySource
 * turns each received item into one SSE event until the channel yields something that is neither a
 * record nor a lag notice.
 */
#include "daemon/server/routes_calls.hpp"

#include <cmath>
#include <deque>
#include <string>
#include <variant>

namespace wm::server {

namespace {

class ActivitySource final : public BodySource {
 public:
  explicit ActivitySource(ActivityChannel::Receiver rx) : rx_(std::move(rx)) {}

  // Each call awaits one item. A CallRecord becomes a "call" event, a Lagged notice becomes a
  // "lagged" event carrying its count, and any other item ends the body with nullopt.
  Task<std::optional<std::string>> next() override {
    auto item = co_await rx_.recv();
    if (auto* record = std::get_if<CallRecord>(&item)) {
      co_return sse_event("call", call_record_line(*record));
    }
    if (auto* lag = std::get_if<Lagged>(&item)) {
      co_return sse_event("lagged", "{\"dropped\":" + std::to_string(lag->n) + "}");
    }
    co_return std::nullopt;
  }

 private:
  ActivityChannel::Receiver rx_;
};

}  // namespace

Json recent_calls_json(const std::vector<CallRecord>& calls) {
  Json list = Json::array();
  for (const CallRecord& r : calls) list.push_back(call_record_to_json(r));
  Json out = Json::object();
  out["calls"] = std::move(list);
  return out;
}

Json cost_total_json(double total) {
  Json out = Json::object();
  // JSON has no NaN or infinity, so such a total goes out as null. A finite value such as 0.0 is
  // written as is.
  out["totalUsd"] = std::isfinite(total) ? Json(total) : Json(nullptr);
  return out;
}

std::unique_ptr<BodySource> activity_source(ActivityChannel::Receiver rx) {
  return std::make_unique<ActivitySource>(std::move(rx));
}

Task<Response> list_recent_calls(AppState state, Request) {
  std::vector<CallRecord> calls;
  // Without a list, the reply is {"calls":[]}.
  if (state.recent_calls) calls = state.recent_calls->snapshot();
  co_return Response::json(200, recent_calls_json(calls));
}

Task<Response> clear_recent_calls(AppState state, Request) {
  // The files are reset while the list is held, so no record lands in the
  // list that the files then lose.
  auto reset = [&state](std::deque<CallRecord>& calls) {
    calls.clear();
    if (state.call_files) state.call_files->clear();
  };
  if (state.recent_calls) {
    state.recent_calls->with_write_lock(reset);
  } else {
    // With no list, reset still runs on an empty deque, so the call files are cleared either way.
    std::deque<CallRecord> none;
    reset(none);
  }
  Json out = Json::object();
  out["ok"] = true;
  co_return Response::json(200, out);
}

Task<Response> get_cost_avoided_total(AppState state, Request) {
  // Without call files, the total is reported as 0.
  double total = state.call_files ? state.call_files->load_total() : 0.0;
  co_return Response::json(200, cost_total_json(total));
}

Task<Response> activity_stream(AppState state, Request) {
  co_return Response::event_stream(activity_source(state.activity_tx.subscribe()));
}

}  // namespace wm::server
