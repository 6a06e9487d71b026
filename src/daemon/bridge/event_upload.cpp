#include "daemon/bridge/event_upload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "daemon/bridge/endpoints.hpp"
#include "daemon/providers/http_common.hpp"

namespace wm {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kLoggedChars = 200;

// One item of the line channel. The body ends at the end marker, after every
// line queued before it, never because the channel was closed with lines
// still in it.
struct UploadItem {
  std::string line;
  bool end = false;
};
using LineSender = Sender<UploadItem>;
using LineReceiver = Receiver<UploadItem>;

// Runs a task of the upload and hands over its result.
Task<void> run_reporting(Task<bool> body, Sender<bool> done) {
  bool ok = co_await std::move(body);
  done.send(ok);
}

// A task of the upload (the POST or the keepalive) that can be stopped at
// its current wait and awaited for its result.
class UploadTask {
 public:
  static UploadTask start(Executor ex, Task<bool> body, std::string name) {
    auto [tx, rx] = make_channel<bool>();
    UploadTask t;
    t.done_ = std::make_shared<Receiver<bool>>(std::move(rx));
    t.stop_ = spawn_abortable(std::move(ex), run_reporting(std::move(body), std::move(tx)),
                              std::move(name));
    return t;
  }

  // Cancels the task at its current wait; does not wait for it.
  void stop() const { stop_(); }

  // The task's result; nothing when it did not end normally.
  Task<std::optional<bool>> join() const { return join_state(done_); }

 private:
  static Task<std::optional<bool>> join_state(std::shared_ptr<Receiver<bool>> done) {
    co_return co_await done->recv();
  }

  std::function<void()> stop_;
  std::shared_ptr<Receiver<bool>> done_;
};

// Feeds the request body from the channel; ends the body at the end marker
// or once the channel is closed and drained. Returns only when cancelled,
// which the request's end does, so the channel's consumer is gone as soon as
// the request is over.
Task<void> feed_body(LineReceiver rx, std::shared_ptr<HttpBodyPipe> pipe) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item || item->end) {
      pipe->finish();
      break;
    }
    bool taken = co_await pipe->write(std::move(item->line));
    if (!taken) break;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer parked(ex, Clock::time_point::max());
  co_await parked.async_wait(asio::use_awaitable);
}

struct EventsAnswer {
  int status = 0;
  std::string body;  // read only for a status outside 2xx
};

// Sends the request and waits for the end of the whole exchange: a service
// may answer before the body has ended, and the upload goes on until then.
Task<Result<EventsAnswer, HttpError>> send_events_request(HttpClient client, HttpRequest req) {
  auto stream = co_await client.open(std::move(req));
  if (!stream) co_return unexpected(std::move(stream.error()));
  EventsAnswer answer{stream->status(), {}};
  if (!is_success_status(answer.status)) {
    auto body = co_await stream->read_to_end();
    if (body) answer.body = std::move(*body);
    co_return answer;
  }
  for (;;) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return unexpected(std::move(chunk.error()));
    if (!*chunk) co_return answer;
  }
}

// The body of the POST task: true only for a 2xx answer.
Task<bool> post_job_events(std::string url, HttpClient client, std::string token, LineReceiver rx) {
  auto pipe = std::make_shared<HttpBodyPipe>();
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/x-ndjson"}};
  req.body_pipe = pipe;
  // Named: temporaries inside an awaited expression may be destroyed twice (g++ 12).
  auto request = send_events_request(std::move(client), std::move(req));
  auto feed = feed_body(std::move(rx), pipe);
  auto outcome = co_await (std::move(request) || std::move(feed));
  auto& res = std::get<0>(outcome);
  if (!res) {
    log::warn(log::target::bridge_dispatcher, "bridge: events POST failed: {}",
              bridge_log_excerpt(res.error().message, token));
    co_return false;
  }
  if (is_success_status(res->status)) {
    log::debug(log::target::bridge_dispatcher, "bridge: events POST ok status={}",
               bridge_status_text(res->status));
    co_return true;
  }
  log::warn(log::target::bridge_dispatcher, "bridge: events POST HTTP {} body={}",
            bridge_status_text(res->status), bridge_log_excerpt(res->body, token));
  co_return false;
}

// Adds a keepalive line every `interval` until the channel's consumer is gone.
Task<bool> upload_keepalive_loop(std::optional<std::string> connection_id, LineSender tx,
                                 std::chrono::milliseconds interval) {
  Json keepalive{{"type", "keepalive"}};
  if (connection_id) keepalive["bridgeConnectionId"] = *connection_id;
  const std::string line = dump_json(keepalive) + "\n";
  uint64_t ticks = 0;
  for (;;) {
    co_await sleep_for(interval);
    ++ticks;
    UploadItem item{line};
    bool sent = co_await tx.send_wait(std::move(item));
    if (!sent) {
      log::debug(log::target::bridge_dispatcher,
                 "bridge: keepalive task exiting after {} ticks (receiver dropped)", ticks);
      co_return true;
    }
    log::debug(log::target::bridge_dispatcher, "bridge: keepalive tick {}", ticks);
  }
}

struct ReplayItem {
  std::optional<uint64_t> offset;
  std::string line;
};

std::string resume_text(std::optional<uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

struct EventUpload::Impl {
  Executor ex;
  EventUploadTarget target;
  EventUploadLimits limits;
  std::deque<ReplayItem> replay;
  uint64_t buffered_bytes = 0;
  uint64_t failures = 0;
  bool truncated = false;
  std::optional<LineSender> sender;
  std::optional<UploadTask> post_task;
  std::optional<UploadTask> keepalive_task;

  ~Impl() {
    if (keepalive_task) keepalive_task->stop();
    // Releasing the sender closes the channel once the keepalive task is
    // gone: the POST sends what is queued, ends its body and finishes.
  }

  std::optional<uint64_t> resume_position() const {
    for (const auto& item : replay) {
      if (item.offset) return item.offset;
    }
    return std::nullopt;
  }

  void open(std::optional<uint64_t> resume) {
    if (keepalive_task) {
      keepalive_task->stop();
      keepalive_task.reset();
    }
    auto [tx, rx] = make_channel<UploadItem>(limits.channel_lines);
    std::string url = target.events_url;
    if (resume) url += fmt::format("&resumeFromSeq={}", *resume);
    keepalive_task = UploadTask::start(
        ex, upload_keepalive_loop(target.connection_id, tx, limits.keepalive_interval),
        "event upload keepalive");
    sender = std::move(tx);
    post_task = UploadTask::start(
        ex, post_job_events(std::move(url), target.client, target.token, std::move(rx)),
        "events POST");
  }

  // True when the line was not delivered (the POST is over).
  Task<bool> send_line(std::string line) {
    if (!sender) open(resume_position());
    UploadItem item{std::move(line)};
    bool queued = co_await sender->send_wait(std::move(item));
    co_return !queued;
  }

  // Ends the current POST's body after what is queued and waits for its
  // answer; the keepalive task is stopped first, so no keepalive follows
  // the last line.
  Task<std::optional<bool>> close_current() {
    if (keepalive_task) {
      auto ka = std::move(*keepalive_task);
      keepalive_task.reset();
      ka.stop();
      co_await ka.join();
    }
    if (sender) {
      auto tx = std::move(*sender);
      sender.reset();
      UploadItem end{{}, true};
      co_await tx.send_wait(std::move(end));
    }
    if (!post_task) co_return std::nullopt;
    auto post = std::move(*post_task);
    post_task.reset();
    co_return co_await post.join();
  }

  Task<void> replay_upload() {
    auto backoff = limits.replay_backoff;
    for (unsigned attempt = 1; attempt <= limits.replay_attempts; ++attempt) {
      ++failures;
      sender.reset();
      if (post_task) {
        auto old = std::move(*post_task);
        post_task.reset();
        co_await old.join();
      }
      // Reopening at once would hammer a service that is down.
      co_await sleep_for(backoff);
      backoff *= 2;
      auto resume = resume_position();
      log::warn(log::target::bridge_dispatcher,
                "bridge: replaying event upload attempt={} resumeFromSeq={} buffered_events={} "
                "buffered_bytes={} truncated={}",
                attempt, resume_text(resume), replay.size(), buffered_bytes, truncated);
      open(resume);
      // Copies, each sent once in this attempt.
      std::vector<std::string> lines;
      lines.reserve(replay.size());
      for (const auto& item : replay) lines.push_back(item.line);
      bool delivered = true;
      for (auto& line : lines) {
        bool lost = co_await send_line(std::move(line));
        if (lost) {
          delivered = false;
          break;
        }
      }
      if (delivered) co_return;
    }
    // Every attempt failed: what was buffered never reached the service.
    truncated = true;
  }

  Task<void> push(std::optional<uint64_t> offset, std::string line) {
    buffered_bytes += line.size();
    replay.push_back(ReplayItem{offset, line});
    while ((replay.size() > limits.replay_max_lines || buffered_bytes > limits.replay_max_bytes) &&
           !replay.empty()) {
      buffered_bytes -= std::min<uint64_t>(buffered_bytes, replay.front().line.size());
      replay.pop_front();
      truncated = true;
    }
    bool lost = co_await send_line(std::move(line));
    if (lost) co_await replay_upload();
  }

  Task<EventUploadOutcome> finish() {
    if (post_task) {
      auto first = co_await close_current();
      if (first != std::optional<bool>(true)) {
        co_await replay_upload();
        auto last = co_await close_current();
        // The replayed lines were handed over, but the service never took them.
        if (last != std::optional<bool>(true)) truncated = true;
      }
    }
    co_return EventUploadOutcome{failures, truncated};
  }
};

EventUpload::EventUpload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventUpload::EventUpload(EventUpload&&) noexcept = default;
EventUpload& EventUpload::operator=(EventUpload&&) noexcept = default;
EventUpload::~EventUpload() = default;

uint64_t EventUpload::failures() const {
  return impl_->failures;
}
bool EventUpload::truncated() const {
  return impl_->truncated;
}
std::size_t EventUpload::buffered_lines() const {
  return impl_->replay.size();
}
uint64_t EventUpload::buffered_bytes() const {
  return impl_->buffered_bytes;
}

EventUpload start_event_upload(Executor ex, EventUploadTarget target, EventUploadLimits limits) {
  auto impl = std::make_unique<EventUpload::Impl>();
  impl->ex = std::move(ex);
  impl->target = std::move(target);
  impl->limits = limits;
  impl->open(std::nullopt);
  return EventUpload(std::move(impl));
}

Task<void> emit_job_event(EventUpload& upload, Json event,
                          std::optional<std::string> connection_id) {
  if (event.is_object() && connection_id) event["bridgeConnectionId"] = *connection_id;
  std::string line = dump_json(event) + "\n";
  co_await push_replay_buffer(upload, std::nullopt, std::move(line));
}

Task<void> emit_offset_event(EventUpload& upload, Json event,
                             std::optional<std::string> connection_id, uint64_t offset) {
  if (event.is_object()) {
    event["daemonOffset"] = offset;
    if (connection_id) event["bridgeConnectionId"] = *connection_id;
  }
  std::string line = dump_json(event) + "\n";
  co_await push_replay_buffer(upload, offset, std::move(line));
}

Task<void> push_replay_buffer(EventUpload& upload, std::optional<uint64_t> offset,
                              std::string line) {
  co_await upload.impl_->push(offset, std::move(line));
}

Task<EventUploadOutcome> finish_event_upload(EventUpload& upload) {
  co_return co_await upload.impl_->finish();
}

std::string bridge_log_excerpt(std::string_view text, std::string_view token) {
  auto clean = redact_secret(utf8::lossy(text), token);
  return std::string(utf8::take_chars(clean, kLoggedChars));
}

}  // namespace wm
