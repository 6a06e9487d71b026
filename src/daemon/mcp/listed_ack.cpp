/*
 * Confirms that the CLI has taken in a tools/list answer before the digest file is written.
 * listed() sends a first ping; on_response() sees its reply and opens a timed window; the timer
 * thread sends a second ping when the window expires; that second reply writes the SHA-256 of the
 * listed text. All state sits under one mutex, and listing_ with stage_ ties each reply to the
 * current listing.
 */
#include "daemon/mcp/listed_ack.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sha256.hpp"

namespace wm::mcp {

namespace {

std::string ping_line(const std::string& id) {
  // The id goes through the JSON encoder, so it is written as a quoted JSON string.
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"ping"}})", dump_json(Json(id)));
}

}  // namespace

ListedAck::ListedAck(LineWriter& out, std::string listed_path, std::chrono::milliseconds batch)
    : out_(out), listed_path_(std::move(listed_path)), batch_(batch) {}

ListedAck::~ListedAck() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> ListedAck::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return unexpected(std::string(e.what()));
  }
  return {};
}

std::string ListedAck::ping_id(int stage) const {
  // Ids carry the listing number, so after listing 4 starts, a late reply to "bw-listed-3-2" no
  // longer matches.
  return fmt::format("{}{}-{}", kListedPingPrefix, listing_, stage);
}

Result<void> ListedAck::listed(std::string text) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    ++listing_;
    stage_ = 1;
    text_ = std::move(text);
    id = ping_id(1);
  }
  cv_.notify_all();
  return out_.write_line(ping_line(id));
}

bool ListedAck::on_response(const Json& id) {
  const std::string* text = id.is_string() ? id.get_ptr<const std::string*>() : nullptr;
  if (!text || !text->starts_with(kListedPingPrefix)) return false;
  std::string digest;
  {
    std::lock_guard lk(mu_);
    if (stage_ == 1 && *text == ping_id(1)) {
      stage_ = 2;
      due_ = std::chrono::steady_clock::now() + batch_;
      cv_.notify_all();
      return true;
    }
    // The prefix matched but not the current step: the reply is still reported as ours and
    // otherwise dropped.
    if (stage_ != 3 || *text != ping_id(2)) return true;  // an earlier listing's
    stage_ = 0;
    digest = sha256_hex(text_);
  }
  // A failed write leaves the daemon waiting until its bound; nothing else to do.
  (void)files::write_private(listed_path_, digest);
  return true;
}

void ListedAck::run() {
  pthread_setname_np(pthread_self(), "wm-mcp-listed");
  std::unique_lock lk(mu_);
  for (;;) {
    // Sleeps until a window opens; the inner wait returns true early only on stop or when listed()
    // reset the stage.
    cv_.wait(lk, [&] { return stop_ || stage_ == 2; });
    if (stop_) return;
    if (cv_.wait_until(lk, due_, [&] { return stop_ || stage_ != 2; })) {
      if (stop_) return;
      continue;  // a newer listing started over
    }
    stage_ = 3;
    std::string id = ping_id(2);
    // The lock is released during the write so on_response() can take it meanwhile.
    lk.unlock();
    // The reader stops at a closed output; the loop ends then too.
    (void)out_.write_line(ping_line(id));
    lk.lock();
  }
}

std::optional<Json> response_id(std::string_view line) {
  auto value = parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  if (value->contains("method")) return std::nullopt;
  if (!value->contains("result") && !value->contains("error")) return std::nullopt;
  const Json* id = json_member(*value, "id");
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace wm::mcp
