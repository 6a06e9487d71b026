#pragma once
// GET /v1/jobs/:id: the live record of one call, with four keys computed at
// the moment of the request.
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"
#include "daemon/state/job_status.hpp"

namespace wm::server {

// How long a caller should wait for first text, whatever the call's limit.
inline constexpr uint64_t kFirstTextDeadlineMs = 120000;

// The record's JSON form plus deliverable_state, first_text_deadline_ms,
// first_deliverable_elapsed_ms and has_deliverable_output.
Json job_snapshot_json(const JobStatus& status, uint64_t now_ms);

// 200 with the snapshot, or 404 {code, error, id} when the store has no
// record under exactly `id`. The clock is read after the record was copied.
Response job_reply(const JobStatusStore& store, std::string_view id,
                   const JobStatusStore::NowMs& now_ms = unix_time_ms);

// GET /v1/jobs/:id over the state's job store.
Task<Response> get_job(AppState state, Request req);

}  // namespace wm::server
