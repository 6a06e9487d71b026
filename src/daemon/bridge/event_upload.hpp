#pragma once
// A bridge job's event upload: one long POST per job whose NDJSON body is
// fed line by line from a bounded channel while it is sent, a keepalive line
// every few seconds, and a replay buffer of the lines emitted so far, so that
// a failed POST is reopened with a resume position and the buffered lines
// sent again.
//
// One job task uses an upload, one call at a time, each awaited before the
// next: start, emits, finish. Beside it run the POST task (the channel's
// consumer) and the keepalive task (a second producer).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace wm {

struct EventUploadLimits {
  std::chrono::milliseconds keepalive_interval{3000};
  std::size_t channel_lines = 128;
  std::size_t replay_max_lines = 5000;
  uint64_t replay_max_bytes = 10'485'760;
  unsigned replay_attempts = 3;
  // Wait before the first reopening of a replay; doubles for each further
  // attempt (0.5 s, 1 s, 2 s).
  std::chrono::milliseconds replay_backoff{500};
};

struct EventUploadOutcome {
  uint64_t failures = 0;   // replay attempts made
  bool truncated = false;  // lines were lost (dropped from the buffer, or never delivered)
};

// Where and as whom a job's events are posted.
struct EventUploadTarget {
  HttpClient client;                         // the job's own client
  std::string token;                         // the device token, sent as the bearer token
  std::string events_url;                    // the job's events URL, without a resume position
  std::optional<std::string> connection_id;  // written into keepalive lines
};

class EventUpload {
 public:
  EventUpload(EventUpload&&) noexcept;
  EventUpload& operator=(EventUpload&&) noexcept;
  // Discarding an unfinished upload stops its keepalive task at once; a
  // running POST still sends the lines already queued and ends by itself.
  ~EventUpload();

  uint64_t failures() const;
  bool truncated() const;
  std::size_t buffered_lines() const;
  uint64_t buffered_bytes() const;

  struct Impl;

 private:
  friend EventUpload start_event_upload(Executor, EventUploadTarget, EventUploadLimits);
  friend Task<void> push_replay_buffer(EventUpload&, std::optional<uint64_t>, std::string);
  friend Task<EventUploadOutcome> finish_event_upload(EventUpload&);
  explicit EventUpload(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the upload and opens its POST (without waiting for it).
EventUpload start_event_upload(Executor ex, EventUploadTarget target,
                               EventUploadLimits limits = {});

// Writes `event` as one line (with `bridgeConnectionId` when an id is given)
// and records and sends it. Never fails towards the caller: failures are
// replayed inside, and show in the outcome of finish_event_upload.
Task<void> emit_job_event(EventUpload& upload, Json event,
                          std::optional<std::string> connection_id);
// The same for an event that carries a `daemonOffset`.
Task<void> emit_offset_event(EventUpload& upload, Json event,
                             std::optional<std::string> connection_id, uint64_t offset);
// Records a written line (line feed included) and sends it.
Task<void> push_replay_buffer(EventUpload& upload, std::optional<uint64_t> offset,
                              std::string line);
// Ends the body after the last queued line, waits for the POST's answer,
// replays once when it failed, and reports the replay attempts and whether
// lines were lost.
Task<EventUploadOutcome> finish_event_upload(EventUpload& upload);

// A response body or error text as it may appear in a bridge log line: at
// most 200 characters, never the token.
std::string bridge_log_excerpt(std::string_view text, std::string_view token);

}  // namespace wm
