/*
 * Implements the job-service mock over MockUpstream. The handlers set up in the constructor and
 * the methods tests call share one State under its mutex: per-path scripted answers, queued
 * connect scripts, every event feed served, and a connect counter, with a condition variable that
 * wakes waits for connects and new streams. Methods that push, end or cut events act on the newest
 * feed. Free helpers format server-sent events and read the query and body of recorded requests.
 */
#include "support/mock_job_service.hpp"

#include <cstdlib>

namespace wm::test {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits stays literal, and '+' is not read as a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // Each line of `data` gets its own data field: "a\nb" gives "data: a\ndata: b\n\n", and empty
  // data still gives one empty data field.
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

std::string raw_query(const MockRequest& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::vector<std::pair<std::string, std::string>> query_params(const MockRequest& req) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string q = raw_query(req);
  std::size_t start = 0;
  // Parts split on '&', then on their first '='; a part without '=' gets an empty value, so
  // "a=1&b" yields (a,1) and (b,""). An empty query yields nothing.
  while (start <= q.size() && !q.empty()) {
    std::size_t amp = q.find('&', start);
    std::string_view part(q.data() + start, (amp == std::string::npos ? q.size() : amp) - start);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(part), "");
    } else {
      out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> query_param(const MockRequest& req, std::string_view name) {
  for (auto& [k, v] : query_params(req)) {
    // The first match wins; later duplicates are ignored.
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> body_lines(const MockRequest& req) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = req.body.find('\n', start);
    // A trailing fragment without its newline is left out, so a streaming upload shows only lines
    // received whole.
    if (nl == std::string::npos) break;
    out.push_back(req.body.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

nlohmann::json json_body(const MockRequest& req) {
  // Parses without throwing; a malformed body gives a discarded value.
  return nlohmann::json::parse(req.body, nullptr, false);
}

MockJobService::MockJobService() {
  auto st = st_;
  http_.on("GET", std::string(kConnectPath), [st](const MockRequest&) {
    std::unique_lock lk(st->mu);
    ++st->connects;
    // Answers queued with script_next or fail_next on the connect path win over connect scripts
    // and create no feed, though the connect is still counted.
    for (auto& [path, s] : st->scripted) {
      if (path == kConnectPath && s.left > 0) {
        --s.left;
        MockResponse r = s.response;
        // The lock is released before notifying, so woken waiters can take it at once.
        lk.unlock();
        st->cv.notify_all();
        return r;
      }
    }
    // Unscripted, the connect gets an empty open feed; a script either answers with its failure
    // instead of a stream, or preloads its events and, with `end`, closes the feed after them.
    auto feed = std::make_shared<MockFeed>();
    if (!st->connect_scripts.empty()) {
      auto script = std::move(st->connect_scripts.front());
      st->connect_scripts.pop_front();
      if (script.failure) {
        lk.unlock();
        st->cv.notify_all();
        return *script.failure;
      }
      for (auto& e : script.events) feed->push(std::move(e));
      if (script.end) feed->close();
    }
    // Every feed served is kept, so newest_stream and the destructor can reach it.
    st->streams.push_back(feed);
    lk.unlock();
    st->cv.notify_all();
    // The response holds no events itself; the client reads what the feed delivers.
    MockResponse r = MockResponse::events({});
    r.feed = feed;
    return r;
  });
  for (std::string_view path : {kHeartbeatPath, kResultPath, kCancelAckPath, kEventsPath}) {
    // Each of these POST paths answers 200 with {} unless something was queued for it.
    http_.on("POST", std::string(path), [this](const MockRequest& req) {
      return answer(req.path, MockResponse::json(200, "{}"));
    });
  }
  http_.on_body("POST", std::string(kEventsPath), [st](const MockRequest& req) {
    std::lock_guard lk(st->mu);
    // Sees the body received so far: returns true to go on, and false once the armed line count is
    // reached, disarming it so only one upload is cut.
    if (!st->cut_upload_lines || body_lines(req).size() < *st->cut_upload_lines) return true;
    st->cut_upload_lines.reset();
    return false;
  });
}

MockJobService::~MockJobService() {
  // Closing every feed ends the streamed connect responses before the server member is torn down.
  std::lock_guard lk(st_->mu);
  for (auto& f : st_->streams) f->close();
}

std::string MockJobService::url(std::string_view path) const {
  return http_.url(path);
}

MockResponse MockJobService::answer(const std::string& path, MockResponse fallback) {
  std::lock_guard lk(st_->mu);
  // Entries are tried in the order added; one with no uses left stays in the list but is skipped.
  for (auto& [p, s] : st_->scripted) {
    if (p == path && s.left > 0) {
      --s.left;
      return s.response;
    }
  }
  return fallback;
}

std::size_t MockJobService::connect_count() const {
  std::lock_guard lk(st_->mu);
  return st_->connects;
}

bool MockJobService::wait_connects(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  // Counts connects answered in any way, failures included.
  return st_->cv.wait_for(lk, timeout, [&] { return st_->connects >= n; });
}

void MockJobService::fail_next_connects(std::size_t n, unsigned status, std::string body) {
  std::lock_guard lk(st_->mu);
  // Queues `n` separate failure scripts behind any connect scripts already queued.
  for (std::size_t i = 0; i < n; ++i) {
    State::ConnectScript s;
    s.failure = MockResponse::text(status, body, "text/plain");
    st_->connect_scripts.push_back(std::move(s));
  }
}

void MockJobService::script_next_connect(std::vector<std::string> events, bool end) {
  std::lock_guard lk(st_->mu);
  State::ConnectScript s;
  s.events = std::move(events);
  s.end = end;
  st_->connect_scripts.push_back(std::move(s));
}

std::shared_ptr<MockFeed> MockJobService::newest_stream() {
  std::unique_lock lk(st_->mu);
  // Up to 5 s for a first stream; null when none came, and the send, end and cut methods then do
  // nothing.
  st_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return !st_->streams.empty(); });
  if (st_->streams.empty()) return nullptr;
  return st_->streams.back();
}

void MockJobService::send_raw(std::string text) {
  if (auto f = newest_stream()) f->push(std::move(text));
}

void MockJobService::send_event(std::string_view name, std::string_view data) {
  send_raw(sse_event(name, data));
}

namespace {
std::string id_object(const std::optional<std::string>& id) {
  nlohmann::json j = nlohmann::json::object();
  if (id) j["bridgeConnectionId"] = *id;
  return j.dump();
}
}  // namespace

void MockJobService::send_connected(std::optional<std::string> connection_id) {
  send_event("connected", id_object(connection_id));
}

void MockJobService::send_heartbeat(std::optional<std::string> connection_id) {
  send_event("heartbeat", id_object(connection_id));
}

void MockJobService::send_job_assign(const nlohmann::json& job) {
  send_event("job_assign", job.dump());
}

void MockJobService::send_cancel(const nlohmann::json& cancel) {
  send_event("cancel", cancel.dump());
}

void MockJobService::send_reconnect(std::string_view data) {
  send_event("reconnect", data);
}

void MockJobService::end_stream() {
  if (auto f = newest_stream()) f->close();
}

void MockJobService::cut_stream() {
  if (auto f = newest_stream()) f->cut();
}

void MockJobService::fail_next(std::string_view path, std::size_t n, unsigned status,
                               std::string body) {
  script_next(path, n, MockResponse::text(status, std::move(body), "text/plain"));
}

void MockJobService::script_next(std::string_view path, std::size_t n, MockResponse response) {
  std::lock_guard lk(st_->mu);
  // Entries for one path are used in turn: a later one takes effect only after earlier counts run
  // out.
  st_->scripted.emplace_back(std::string(path), Scripted{n, std::move(response)});
}

void MockJobService::cut_next_upload_after(std::size_t lines) {
  std::lock_guard lk(st_->mu);
  // One cut is armed at a time; arming again replaces the count.
  st_->cut_upload_lines = lines;
}

std::vector<MockRequest> MockJobService::requests(std::string_view path) const {
  std::vector<MockRequest> out;
  // Filters the server's recorded requests, so arrival order holds and any method counts.
  for (auto& r : http_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool MockJobService::wait_requests(std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  return http_.wait_until(
      [&](const std::vector<MockRequest>& rs) {
        std::size_t c = 0;
        for (auto& r : rs) c += r.path == path;
        return c >= n;
      },
      timeout);
}

bool MockJobService::wait_complete(std::string_view path, std::size_t index,
                                   std::chrono::milliseconds timeout) const {
  return http_.wait_until(
      [&](const std::vector<MockRequest>& rs) {
        std::size_t c = 0;
        for (auto& r : rs) {
          if (r.path != path) continue;
          // `index` counts from zero among requests on this path; while fewer have arrived the
          // wait goes on.
          if (c++ == index) return r.complete;
        }
        return false;
      },
      timeout);
}

}  // namespace wm::test
