#pragma once
// Recent calls, the lifetime cost-avoided total and the activity stream of
// recorded calls.
#include <memory>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"
#include "daemon/state/call_records.hpp"

namespace wm::server {

// {"calls":[...]}: each record with its keys sorted, oldest first.
Json recent_calls_json(const std::vector<CallRecord>& calls);

// {"totalUsd": total}, null when the total is not finite.
Json cost_total_json(double total);

// The body of the activity stream over one subscription: a "call" event per
// record (data: the record's line form), a "lagged" event {"dropped":n} when
// the subscriber fell behind, the end when the channel is closed.
std::unique_ptr<BodySource> activity_source(ActivityChannel::Receiver rx);

// GET /v1/recent-calls: the in-memory list, copied under its read lock.
Task<Response> list_recent_calls(AppState state, Request req);
// POST /v1/recent-calls/clear: empties the list and, still under its write
// lock, empties the call-record file and writes "0\n" to the total file.
Task<Response> clear_recent_calls(AppState state, Request req);
// GET /v1/cost-avoided-total.
Task<Response> get_cost_avoided_total(AppState state, Request req);
// GET /v1/activity/stream: records sent after the subscription, no replay.
Task<Response> activity_stream(AppState state, Request req);

}  // namespace wm::server
