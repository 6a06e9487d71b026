/*
 * An HTTP client built on libcurl's multi interface. One detached engine thread owns every CURL
 * handle and runs the commands queued by submit(), while coroutines on io_contexts wait on Signals
 * for headers, body chunks and completion. start() checks the request, builds a Transfer, hands it
 * to the engine and waits until headers are published or the transfer is done; the libcurl
 * callbacks fill the Transfer's shared fields under its mutex and notify its Signal. HttpStream
 * takes buffered chunks and, when on_write paused the download because the buffer was full, asks
 * the engine to resume it. HttpBodyPipe feeds an upload through on_read, and every engine-side end
 * of a transfer goes through Engine::finish.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"

namespace wm {

namespace {

// Guards curl_global_init, which is reached both from the engine's constructor and from each
// HttpClient constructor.
std::once_flag g_global_once;

// Folds ASCII letters only and compares every other byte as it is, so header lookups ignore letter
// case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `c | 0x20` maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases. The punctuation
// list is the HTTP token character set.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is refused.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible ASCII, space, tab and bytes of UTF-8 text; no CR, LF, NUL or other
// control bytes.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Trims spaces and tabs at the front, and CR and LF at the back as well, so header lines that
// still carry their line ending come out clean.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Loopback hosts never go through a proxy: a proxy elsewhere cannot reach
// this machine's loopback, and local peers (the daemon, a local Ollama) are
// always addressed that way. The environment's own list is kept, as setting
// CURLOPT_NOPROXY replaces it; "*" (no proxy at all) stays as it is.
std::string no_proxy_list() {
  constexpr std::string_view kLoopback = "localhost,127.0.0.1,::1";
  const char* env = std::getenv("no_proxy");  // curl's order: lower case first
  if (env == nullptr) env = std::getenv("NO_PROXY");
  std::string_view list = env == nullptr ? std::string_view() : std::string_view(env);
  while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
  if (list == "*") return "*";
  if (list.empty()) return std::string(kLoopback);
  return fmt::format("{},{}", list, kLoopback);
}

std::string url_for_log(std::string_view url) {
  auto q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

// Wakes one waiting coroutine from any thread. The wake-up carries no data:
// the waiter re-checks the shared state, so a stale or merged wake-up is
// harmless. Unlike an Asio channel it holds nothing of an io_context while
// no one waits, so a transfer may end (on the engine thread) after the
// context that started it is gone.
class Signal;

// One per io_context: its pending waits, and whether it is shutting down.
// Completing a wait from a foreign thread (posting the handler, dropping the
// waiter's executor, which may be a strand) happens under `mu`, so the
// context cannot be torn down half-way through; a wait still pending when the
// context shuts down is dropped under the same lock.
struct SignalGate {
  std::mutex mu;
  // Once set, arm refuses new waiters on this context.
  bool shut = false;
  // Keyed by raw pointer with weak values, so shutdown can reach every Signal that has a waiting
  // handler without keeping it alive. arm adds entries; complete and shutdown remove them.
  std::unordered_map<Signal*, std::weak_ptr<Signal>> live;
};

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  // remember = true keeps a notify that finds no waiter as pending_, so the next wait completes at
  // once.
  void notify() { complete({}, true); }
  // Passing a shared_ptr keeps the Signal alive while the coroutine is suspended, so a Signal must
  // be owned by a shared_ptr.
  Task<void> wait() { return wait_impl(shared_from_this()); }

  // The context is shutting down (`gate.mu` held): hand the waiting handler
  // over, to be destroyed uninvoked once the locks are released.
  void drop(std::vector<Handler>& out) {
    std::lock_guard lk(mu_);
    if (handler_) out.push_back(std::move(*handler_));
    handler_.reset();
    // Clearing ex_ and gate_ lets go of the dying context's executor and gate.
    ex_ = Executor{};
    gate_.reset();
  }

 private:
  static Task<void> wait_impl(std::shared_ptr<Signal> self) {
    // The waiter's executor lets arm find its context's SignalService and post the completion back
    // onto it.
    Executor ex = co_await asio::this_coro::executor;
    // Only trivially destructible captures: g++ 12 may destroy temporaries
    // of a co_await expression twice.
    Signal* s = self.get();
    Executor* exp = &ex;
    // async_initiate calls init with the awaitable's handler, which is type-erased into Handler
    // and passed to arm.
    auto init = [s, exp](auto handler) { s->arm(Handler(std::move(handler)), *exp); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        init, asio::use_awaitable);
  }

  void arm(Handler handler, Executor ex);

  // Completes the waiting handler, or (for a notify with no waiter) leaves a
  // wake-up for the next wait.
  void complete(boost::system::error_code ec, bool remember);

  std::mutex mu_;  // after SignalGate::mu
  // Holds one remembered wake-up. Several notifies that arrive while no one waits merge into a
  // single wake-up.
  bool pending_ = false;
  std::optional<Handler> handler_;
  Executor ex_;
  std::shared_ptr<SignalGate> gate_;  // set while a handler waits
};

// use_service makes one instance per execution context, and its shutdown runs when that context is
// torn down.
class SignalService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit SignalService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<SignalGate>()) {}

  const std::shared_ptr<SignalGate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::vector<Signal::Handler> dropped;
    // These strong references keep each Signal alive until the function returns, so no Signal is
    // destroyed while gate_->mu is held.
    std::vector<std::shared_ptr<Signal>> signals;
    {
      std::lock_guard lk(gate_->mu);
      gate_->shut = true;
      for (auto& [p, w] : gate_->live) {
        if (auto s = w.lock()) {
          s->drop(dropped);
          signals.push_back(std::move(s));
        }
      }
      // Every waiting handler has been taken above, so nothing listed here is still live.
      gate_->live.clear();
    }
    // Destroying a waiter's coroutine aborts its transfer: outside the locks.
    dropped.clear();
  }

  std::shared_ptr<SignalGate> gate_;
};

asio::execution_context::id SignalService::id;

void Signal::arm(Handler handler, Executor ex) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The gate comes from the context of this particular wait's executor, so the same Signal may be
  // waited on from different contexts over its life.
  auto gate = asio::use_service<SignalService>(asio::query(ex, asio::execution::context)).gate();
  std::optional<Handler> refused;  // destroyed after the locks are released
  {
    // The gate is locked before the Signal, the same order complete uses.
    std::lock_guard glk(gate->mu);
    std::lock_guard lk(mu_);
    // A context that is already shutting down gets no new waiter; its handler is destroyed without
    // being run once the locks are released.
    if (gate->shut) {
      refused.emplace(std::move(handler));
    } else if (pending_) {
      pending_ = false;
      asio::post(ex,
                 [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    } else {
      if (slot.is_connected()) {
        // The slot holds only a weak pointer. Cancellation completes with operation_aborted and
        // remember = false, so a cancel never leaves a stale wake-up behind.
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
          if (auto self = weak.lock()) self->complete(asio::error::operation_aborted, false);
        });
      }
      handler_.emplace(std::move(handler));
      ex_ = std::move(ex);
      gate_ = gate;
      // Registering the Signal in the gate lets shutdown drop this handler if the context goes
      // away first.
      gate->live[this] = weak_from_this();
    }
  }
}

// The gate must be locked before mu_, but it is only known under mu_. So gate_ is read first under
// mu_ alone, then both locks are taken in order and the state is checked again, since the handler
// may have been taken or re-armed in between.
void Signal::complete(boost::system::error_code ec, bool remember) {
  for (;;) {
    std::shared_ptr<SignalGate> gate;
    {
      std::lock_guard lk(mu_);
      if (!handler_) {
        if (remember) pending_ = true;
        return;
      }
      gate = gate_;
    }
    std::lock_guard glk(gate->mu);
    std::lock_guard lk(mu_);
    if (!handler_) {
      // Taken meanwhile (the context shut down, or another completion).
      if (remember) pending_ = true;
      return;
    }
    if (gate_ != gate) continue;  // re-armed on another context meanwhile
    // `gate->shut` is false here: shutting down takes every waiting handler.
    Handler h = std::move(*handler_);
    handler_.reset();
    gate_.reset();
    gate->live.erase(this);
    // The handler always runs on the waiter's executor, never on the thread that called notify,
    // such as the engine thread.
    asio::post(ex_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    // Keep nothing of the waiter's executor: this object may outlive it.
    ex_ = Executor{};
    return;
  }
}

class Engine;

}  // namespace

// ---------------------------------------------------------------------------
// Shared state of one transfer. Fields marked "engine" are touched only on the
// engine thread; the rest under `mu`.

struct HttpBodyPipe::Impl {
  explicit Impl(std::size_t limit) : limit(limit) {}
  // write accepts data while bytes < limit, so one write may go past it: with limit 4 and 3 bytes
  // queued, a 100-byte chunk is accepted and bytes becomes 103.
  std::size_t limit;
  std::mutex mu;
  std::deque<std::string> queue;
  std::size_t offset = 0;  // bytes of queue.front() already sent
  // Counts the bytes not yet handed to libcurl across the whole queue; on_read subtracts each byte
  // it copies out.
  std::size_t bytes = 0;
  // Set by HttpBodyPipe::finish. Once the queue is drained, on_read then returns 0, which ends the
  // body.
  bool finished = false;
  bool ended = false;          // the request is over
  bool reader_paused = false;  // the transfer waits for data
  // Set by start to submit an unpause_send. Engine::finish clears it when the request ends.
  std::function<void()> wake_reader;
  // write waits on this for room. on_read notifies it as it takes bytes, and Engine::finish
  // notifies it when the request ends.
  std::shared_ptr<Signal> writer = std::make_shared<Signal>();
};

namespace detail {

struct Transfer {
  // Fixed before the transfer starts.
  bool streaming = false;
  std::size_t buffer_limit = 0;
  // check_idle ends the transfer when no callback activity has been seen for this long, unless a
  // direction is paused.
  std::optional<std::chrono::milliseconds> idle_limit;
  std::string method;
  std::string url;
  std::string body;
  std::shared_ptr<HttpBodyPipe::Impl> pipe;
  std::shared_ptr<Signal> signal;

  // engine
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // These two flags mirror libcurl's pause state for each direction, so unpausing one direction
  // keeps the other paused.
  bool paused_recv = false;
  bool paused_send = false;
  Clock::time_point last_activity{};
  // The header block being collected. publish_headers moves it into the shared fields below.
  int parse_status = 0;
  std::string parse_reason;
  HttpHeaders parse_headers;
  // Once true, later header callbacks are trailers and are ignored. It also decides whether a
  // failure is reported as Body or as an earlier kind.
  bool published = false;

  // shared
  std::mutex mu;
  bool headers_ready = false;
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string buffered;
  // The shared copy of paused_recv. pull reads it to know that it must ask the engine to resume
  // the download.
  bool recv_paused = false;
  bool done = false;
  // Empty while done is true means the transfer succeeded.
  std::optional<HttpError> error;

  // Callers check published first, so this runs at most once per transfer, and it leaves
  // parse_headers moved from.
  void publish_headers() {
    published = true;
    {
      std::lock_guard lk(mu);
      headers_ready = true;
      status = parse_status;
      reason = parse_reason;
      headers = std::move(parse_headers);
    }
    signal->notify();
  }
};

}  // namespace detail

namespace {

using detail::Transfer;

// Once headers have been seen, every failure is a Body error. Before that, resolve, connect,
// timeout and TLS failures count as Unreachable and the rest as RequestFailed. timed_out is set
// only for CURLE_OPERATION_TIMEDOUT.
HttpError classify(CURLcode code, const Transfer& t, bool headers_seen) {
  std::string msg = curl_easy_strerror(code);
  // The error buffer usually names the host or cause, so it is preferred over the generic text.
  if (t.errbuf[0] != '\0') msg = t.errbuf;
  bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (headers_seen) return HttpError{HttpErrorKind::Body, std::move(msg), timed_out};
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return HttpError{HttpErrorKind::Unreachable, std::move(msg), timed_out};
    default:
      return HttpError{HttpErrorKind::RequestFailed, std::move(msg), timed_out};
  }
}

class Engine {
 public:
  // The first call creates the engine and starts its thread; initialising a function-local static
  // is thread-safe.
  static Engine& instance() {
    // Never destroyed: the engine thread runs for the life of the process.
    static Engine* engine = new Engine();
    return *engine;
  }

  // May be called from any thread. curl_multi_wakeup breaks the engine out of curl_multi_poll, so
  // the command runs promptly.
  void submit(std::function<void()> cmd) {
    {
      std::lock_guard lk(mu_);
      cmds_.push_back(std::move(cmd));
    }
    curl_multi_wakeup(multi_);
  }

  // Engine thread only.
  void add(std::shared_ptr<Transfer> t) {
    t->last_activity = Clock::now();
    // On failure t is not yet in active_, so finish only frees the handle and reports the error.
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      finish(t, HttpError{HttpErrorKind::RequestFailed, "could not start the transfer", false});
      return;
    }
    // active_ keeps the Transfer alive while libcurl holds raw pointers to it for the callbacks.
    active_.emplace(t->easy, std::move(t));
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    // A null handle means the transfer has already finished, so an abort command that arrives late
    // does nothing.
    if (t->easy == nullptr) return;
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    finish(it->second, HttpError{HttpErrorKind::Body, "transfer aborted", false});
  }

  void unpause_recv(const std::shared_ptr<Transfer>& t) {
    // For example, if both directions are paused, this call passes CURLPAUSE_SEND, so sending
    // stays paused.
    if (t->easy == nullptr || !t->paused_recv) return;
    t->paused_recv = false;
    // The time spent paused does not count toward the idle limit.
    t->last_activity = Clock::now();
    curl_easy_pause(t->easy, t->paused_send ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }

  void unpause_send(const std::shared_ptr<Transfer>& t) {
    if (t->easy == nullptr || !t->paused_send) return;
    t->paused_send = false;
    t->last_activity = Clock::now();
    curl_easy_pause(t->easy, t->paused_recv ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }

 private:
  Engine() {
    http_global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) std::abort();
    // Capturing this is valid because the engine is never destroyed.
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      // Commands are swapped out under the lock and run without it, so other threads can keep
      // submitting while they run.
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(mu_);
        batch.swap(cmds_);
      }
      for (auto& cmd : batch) cmd();
      int running = 0;
      // Drives every transfer; all libcurl callbacks run here on the engine thread.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          // A transfer can complete without ever publishing headers, for example when no final
          // blank line or body arrived. Its status is then taken from libcurl, so start() sees
          // headers_ready.
          if (!t->published) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->parse_status = static_cast<int>(status);
            t->publish_headers();
          }
          finish(t, std::nullopt);
        } else {
          finish(t, classify(code, *t, t->published));
        }
      }
      int wait_ms = check_idle();
      // Sleeps until socket activity, a wakeup from submit, or the next idle deadline, whichever
      // comes first.
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Ends transfers that waited too long for the peer; returns how long the
  // next poll may sleep.
  int check_idle() {
    auto now = Clock::now();
    // The sleep is capped at one second.
    auto next = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto& [easy, t] : active_) {
      // A paused transfer is waiting on its own consumer or body writer, not on the peer, so it is
      // skipped.
      if (!t->idle_limit || t->paused_recv || t->paused_send) continue;
      auto deadline = t->last_activity + *t->idle_limit;
      if (deadline <= now) {
        expired.push_back(t);
      } else {
        // Rounding up avoids waking just before the deadline. For example, 2.3 ms left gives a 3
        // ms wait.
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
    }
    // The expired transfers are collected first because finish erases them from active_.
    for (auto& t : expired) {
      auto msg =
          fmt::format("operation timed out: no data received for {} ms", t->idle_limit->count());
      // Silence before headers is reported as Unreachable; silence after them as a Body error.
      auto kind = t->published ? HttpErrorKind::Body : HttpErrorKind::Unreachable;
      finish(t, HttpError{kind, std::move(msg), true});
    }
    // At least 1 ms, so the poll never gets a zero timeout.
    return static_cast<int>(std::max<std::int64_t>(1, next.count()));
  }

  // The pointers are nulled, so a later cleanup or engine command sees the transfer as gone.
  void cleanup(Transfer& t) {
    if (t.easy != nullptr) {
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list != nullptr) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
  }

  // t is taken by value, so erasing it from active_ below does not destroy the Transfer while this
  // function still uses it.
  void finish(std::shared_ptr<Transfer> t, std::optional<HttpError> error) {
    if (t->easy != nullptr) {
      // The handle leaves the multi handle and the map before cleanup frees it.
      curl_multi_remove_handle(multi_, t->easy);
      active_.erase(t->easy);
    }
    cleanup(*t);
    if (error) {
      log::debug(log::target::http_client, "{} {} failed: {}", t->method, url_for_log(t->url),
                 error->message);
    } else {
      log::debug(log::target::http_client, "{} {} -> {}", t->method, url_for_log(t->url),
                 t->parse_status);
    }
    // The body writer learns first, so that whoever sees the result sees a
    // closed pipe too.
    if (t->pipe) {
      std::shared_ptr<Signal> writer;
      {
        std::lock_guard lk(t->pipe->mu);
        t->pipe->ended = true;
        t->pipe->wake_reader = nullptr;
        // Queued upload data is discarded. A write in progress sees ended and returns false.
        t->pipe->queue.clear();
        t->pipe->bytes = 0;
        writer = t->pipe->writer;
      }
      if (writer) writer->notify();
    }
    {
      std::lock_guard lk(t->mu);
      t->done = true;
      t->error = std::move(error);
    }
    // Wakes start() or pull(), whichever is waiting on this transfer.
    t->signal->notify();
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<std::function<void()>> cmds_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// --- libcurl callbacks (engine thread) -------------------------------------

size_t on_header(char* data, size_t size, size_t n, void* user) {
  // user is the Transfer registered in start, and it stays alive while the transfer is in active_.
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->published) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // For example, "HTTP/1.1 404 Not Found" gives 404 and "Not Found", and "HTTP/2 200" gives 200
  // and an empty reason. At most three digits are read.
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim (1xx) answer's headers are dropped.
    t->parse_headers.clear();
    t->parse_reason.clear();
    t->parse_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int code = 0;
      std::size_t k = 0;
      while (k < rest.size() && k < 3 && rest[k] >= '0' && rest[k] <= '9') {
        code = code * 10 + (rest[k] - '0');
        ++k;
      }
      t->parse_status = code;
      if (k < rest.size()) t->parse_reason = std::string(trim_ows(rest.substr(k)));
    }
    return len;
  }
  if (line.empty()) {
    // A blank line ends a header block. A 1xx block is not published because another status line
    // follows it; a status of 0 (unparsed) is still published.
    if (t->parse_status >= 200 || t->parse_status == 0) t->publish_headers();
    return len;
  }
  // A folded continuation line is appended to the previous header's value after one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t->parse_headers.empty()) {
    auto& v = t->parse_headers.back().value;
    v.push_back(' ');
    v.append(trim_ows(line));
    return len;
  }
  auto colon = line.find(':');
  // A line without a colon is ignored.
  if (colon == std::string_view::npos) return len;
  t->parse_headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                        std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = Clock::now();
  // When body data arrives before any header block was published, the headers are published first
  // with libcurl's status code.
  if (!t->published) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->parse_status = static_cast<int>(status);
    t->publish_headers();
  }
  {
    std::lock_guard lk(t->mu);
    // The transfer pauses only when something is already buffered and the buffer is at its limit,
    // so each chunk is taken whole. With a 16 KiB limit and 10 KiB buffered, a 16 KiB chunk is
    // accepted, giving 26 KiB. libcurl keeps a refused chunk and delivers it again after the
    // unpause.
    if (t->streaming && !t->buffered.empty() && t->buffered.size() >= t->buffer_limit) {
      // The consumer is behind: hold the transfer until it has read.
      t->recv_paused = true;
      t->paused_recv = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffered.append(data, len);
  }
  // The notify happens outside the lock, like every notify in this file.
  t->signal->notify();
  return len;
}

size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t cap = size * n;
  auto& p = *t->pipe;
  std::shared_ptr<Signal> writer;
  std::size_t copied = 0;
  {
    std::lock_guard lk(p.mu);
    // Copies across the queued strings. For example, with cap 16 and two queued 10-byte strings,
    // it takes all of the first and 6 bytes of the second, leaving offset = 6.
    while (copied < cap && !p.queue.empty()) {
      auto& front = p.queue.front();
      std::size_t take = std::min(cap - copied, front.size() - p.offset);
      std::copy_n(front.data() + p.offset, take, out + copied);
      copied += take;
      p.offset += take;
      p.bytes -= take;
      if (p.offset == front.size()) {
        p.queue.pop_front();
        p.offset = 0;
      }
    }
    // The pipe is empty but not finished, so sending pauses. reader_paused tells write or finish
    // to call wake_reader.
    if (copied == 0 && !p.finished) {
      p.reader_paused = true;
      t->paused_send = true;
      return CURL_READFUNC_PAUSE;
    }
    writer = p.writer;
  }
  if (copied > 0) t->last_activity = Clock::now();
  // A write waiting for room checks bytes < limit again.
  if (writer) writer->notify();
  return copied;  // 0 once finished: end of body
}

}  // namespace

// ---------------------------------------------------------------------------

void http_global_init() {
  std::call_once(g_global_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// Returns the first header whose name matches, ignoring case, or nullptr when none does. The
// pointer refers into `headers`.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Unreachable:
      return "unreachable";
    case HttpErrorKind::RequestFailed:
      return "request failed";
    case HttpErrorKind::Body:
      return "body";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

// For example, 404 gives "404 Not Found", while a code not listed, such as 418, gives just "418".
std::string http_status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

// --- body pipe --------------------------------------------------------------

HttpBodyPipe::HttpBodyPipe(std::size_t buffer_bytes)
    : impl_(std::make_shared<Impl>(std::max<std::size_t>(1, buffer_bytes))) {}

HttpBodyPipe::~HttpBodyPipe() = default;

// The copy of impl_ keeps the pipe state alive for the whole coroutine.
Task<bool> HttpBodyPipe::write(std::string data) {
  auto p = impl_;
  for (;;) {
    std::function<void()> wake;
    std::shared_ptr<Signal> writer;
    {
      std::lock_guard lk(p->mu);
      // Writing after the request ended, or after finish was called, returns false.
      if (p->ended || p->finished) co_return false;
      if (p->bytes < p->limit) {
        // An empty chunk is never queued: it returns true once there is room.
        if (data.empty()) co_return true;
        p->bytes += data.size();
        p->queue.push_back(std::move(data));
        if (p->reader_paused) {
          p->reader_paused = false;
          wake = p->wake_reader;
        }
      } else {
        writer = p->writer;
      }
    }
    if (!writer) {
      // wake submits to the engine, so it is called outside the pipe lock.
      if (wake) wake();
      co_return true;
    }
    // When the pipe is full, the coroutine sleeps until on_read or Engine::finish notifies, then
    // tries again.
    co_await writer->wait();
  }
}

void HttpBodyPipe::finish() {
  std::function<void()> wake;
  {
    std::lock_guard lk(impl_->mu);
    // A second call does nothing.
    if (impl_->finished) return;
    impl_->finished = true;
    // A paused on_read is woken, so it can return 0 and end the body.
    if (impl_->reader_paused) {
      impl_->reader_paused = false;
      wake = impl_->wake_reader;
    }
  }
  if (wake) wake();
}

// --- stream -----------------------------------------------------------------

HttpStream::HttpStream(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    // The transfer this stream held is aborted before the other one is taken over.
    abort();
    t_ = std::move(other.t_);
  }
  return *this;
}
HttpStream::~HttpStream() {
  abort();
}

void HttpStream::abort() {
  if (!t_) return;
  // Moving t_ out leaves the stream empty: status 0, and every later read fails with "transfer
  // aborted".
  auto t = std::move(t_);
  {
    std::lock_guard lk(t->mu);
    if (t->done) return;
  }
  // The lambda's copy keeps the Transfer alive until the engine has handled the abort.
  Engine::instance().submit([t] { Engine::instance().abort(t); });
}

int HttpStream::status() const {
  // Read without the lock: start hands out a stream only after seeing headers_ready under the
  // mutex, and publish_headers runs at most once.
  return t_ ? t_->status : 0;
}

const std::string& HttpStream::reason() const {
  static const std::string empty;
  return t_ ? t_->reason : empty;
}

const HttpHeaders& HttpStream::headers() const {
  static const HttpHeaders empty;
  return t_ ? t_->headers : empty;
}

Task<Result<std::optional<std::string>, HttpError>> HttpStream::next_chunk() {
  // pull gets its own reference, so the task does not refer to this object.
  return pull(t_);
}

Task<Result<std::optional<std::string>, HttpError>> HttpStream::pull(
    std::shared_ptr<detail::Transfer> t) {
  if (!t) co_return unexpected(HttpError{HttpErrorKind::Body, "transfer aborted", false});
  for (;;) {
    std::string out;
    bool unpause = false;
    {
      std::lock_guard lk(t->mu);
      if (!t->buffered.empty()) {
        // Everything buffered is taken as one chunk, so chunk sizes follow how fast the consumer
        // reads.
        out.swap(t->buffered);
        // Reading and clearing the flag in one step means only one unpause is submitted per pause.
        unpause = std::exchange(t->recv_paused, false);
      } else if (t->done) {
        // done is checked only when nothing is buffered, so all received data is delivered before
        // the end or the error.
        if (t->error) co_return unexpected(*t->error);
        co_return std::optional<std::string>{};
      }
    }
    if (!out.empty()) {
      if (unpause) Engine::instance().submit([t] { Engine::instance().unpause_recv(t); });
      co_return std::optional<std::string>(std::move(out));
    }
    // A notify that lands between the unlock and this wait is kept as pending_, so no wake-up is
    // lost.
    co_await t->signal->wait();
  }
}

Task<Result<std::string, HttpError>> HttpStream::read_to_end() {
  return pull_all(t_);
}

Task<Result<std::string, HttpError>> HttpStream::pull_all(std::shared_ptr<detail::Transfer> t) {
  std::string all;
  for (;;) {
    auto chunk = co_await pull(t);
    // On error the part of the body read so far is discarded.
    if (!chunk) co_return unexpected(std::move(chunk.error()));
    if (!*chunk) co_return all;
    all.append(**chunk);
  }
}

// --- client -----------------------------------------------------------------

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {
  http_global_init();
}

Task<Result<HttpResponse, HttpError>> HttpClient::request(HttpRequest req) const {
  return whole(config_, std::move(req));
}

// config and req are taken by value, so the coroutine owns its copies.
Task<Result<HttpResponse, HttpError>> HttpClient::whole(HttpClientConfig config, HttpRequest req) {
  auto stream = co_await start(std::move(config), std::move(req), false);
  if (!stream) co_return unexpected(std::move(stream.error()));
  auto body = co_await stream->read_to_end();
  if (!body) co_return unexpected(std::move(body.error()));
  HttpResponse res;
  res.status = stream->status();
  res.reason = stream->reason();
  res.headers = stream->headers();
  res.body = std::move(*body);
  co_return res;
}

Task<Result<HttpStream, HttpError>> HttpClient::open(HttpRequest req) const {
  return start(config_, std::move(req), true);
}

Task<Result<HttpStream, HttpError>> HttpClient::start(HttpClientConfig config, HttpRequest req,
                                                      bool streaming) {
  auto refuse = [](std::string msg) {
    return unexpected(HttpError{HttpErrorKind::RequestFailed, std::move(msg), false});
  };
  // Every check runs before a curl handle exists.
  if (!is_token(req.method)) co_return refuse("invalid request method");
  for (const auto& h : req.headers) {
    if (!is_token(h.name)) co_return refuse("invalid header name");
    // The value itself is never quoted: it may be a secret.
    if (!is_header_value(h.value))
      co_return refuse(fmt::format("invalid value for header {}", h.name));
  }
  // The explicit length of 4 includes the NUL byte, which a plain C string would end at.
  if (req.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
    co_return refuse("invalid URL");
  }

  auto t = std::make_shared<Transfer>();
  t->streaming = streaming;
  t->buffer_limit = std::max<std::size_t>(1, config.stream_buffer_bytes);
  t->idle_limit = config.read_timeout;
  t->method = req.method;
  t->url = req.url;
  t->body = std::move(req.body);
  t->signal = std::make_shared<Signal>();
  if (req.body_pipe) t->pipe = req.body_pipe->impl_;

  CURL* e = curl_easy_init();
  if (e == nullptr) co_return refuse("could not create a transfer");
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps libcurl from using signals, which a multithreaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed: a 3xx answer goes back to the caller.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Response headers from a proxy's CONNECT step are kept out of on_header, so only the origin's
  // headers are parsed.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_URL, t->url.c_str()) != CURLE_OK) {
    curl_easy_cleanup(e);
    t->easy = nullptr;
    co_return refuse("invalid URL");
  }
  // A per-request timeout takes precedence over the client's total timeout.
  auto total = req.timeout ? req.timeout : config.total_timeout;
  if (total)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, total->count())));
  if (config.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, config.connect_timeout->count())));
  }
  if (config.use_env_proxy) {
    // libcurl copies string options, so passing a temporary here works.
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
  } else {
    // An empty proxy together with NOPROXY "*" ignores every proxy set in the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  bool has_body = !t->body.empty() || t->pipe != nullptr;
  if (t->pipe) {
    // The upload size is not known in advance, so the body goes out chunked through on_read.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    t->header_list = curl_slist_append(t->header_list, "Transfer-Encoding: chunked");
  } else if (has_body || req.method == "POST") {
    // libcurl does not copy POSTFIELDS, so they point into t->body, which lives as long as the
    // transfer. A POST with no body still sends a size of 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // These methods are what the options above already produce. Any other, such as PUT, DELETE, or
  // GET with a body, keeps those body options and replaces the method name through CUSTOMREQUEST.
  bool plain = req.method == "POST" || req.method == "HEAD" || (req.method == "GET" && !has_body);
  if (!plain) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  for (const auto& h : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // An empty "Expect:" removes libcurl's 100-continue request, so an upload does not wait for an
  // interim answer.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // From here the transfer belongs to the engine; `stream` aborts it if this
  // coroutine is cancelled or returns early.
  HttpStream stream(t);
  auto& engine = Engine::instance();
  if (t->pipe) {
    // wake_reader holds only a weak pointer, so the pipe does not keep a finished transfer alive.
    // It is set under the pipe lock because write and finish read it there.
    std::weak_ptr<Transfer> weak = t;
    std::lock_guard lk(t->pipe->mu);
    t->pipe->wake_reader = [weak] {
      if (auto tt = weak.lock())
        Engine::instance().submit([tt] { Engine::instance().unpause_send(tt); });
    };
  }
  // add runs on the engine thread, the only place that touches the handle from now on.
  engine.submit([t] { Engine::instance().add(t); });

  for (;;) {
    {
      std::lock_guard lk(t->mu);
      // headers_ready is checked before done, so a transfer that has already finished but got
      // headers still returns a stream, and its buffered body can be read.
      if (t->headers_ready) break;
      if (t->done) {
        // This text is used only if the transfer ended without headers and without a recorded
        // error.
        auto err = t->error.value_or(HttpError{HttpErrorKind::RequestFailed, "no response", false});
        co_return unexpected(std::move(err));
      }
    }
    co_await t->signal->wait();
  }
  co_return std::move(stream);
}

}  // namespace wm
