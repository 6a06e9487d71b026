#pragma once
// When the CLI holds a tool list it was answered. The CLI (2.1.328) reads a
// tools/list answer, then applies the new tools to its state only on a timer
// of its own (16 ms later); a model request it builds before that names none
// of them. So the listed digest beside the tools file is written only once
// the CLI has answered two pings: the first sent right after the list answer
// (the CLI has read it), the second no earlier than `batch` after that reply
// (the CLI's loop went on past its timer). The daemon pastes a prompt with
// tools only once the digest names them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/mcp/mcp_io.hpp"

namespace wm::mcp {

// The CLI's own delay before listed tools take effect, with a margin.
inline constexpr std::chrono::milliseconds kCliToolsBatch{20};

// The ids of our pings: "bw-listed-<listing>-<1|2>".
inline constexpr std::string_view kListedPingPrefix = "bw-listed-";

class ListedAck {
 public:
  // `listed_path`: where the digest goes ("<tools file>.listed").
  ListedAck(LineWriter& out, std::string listed_path,
            std::chrono::milliseconds batch = kCliToolsBatch);
  ~ListedAck();  // stops and joins the timer thread
  ListedAck(const ListedAck&) = delete;
  ListedAck& operator=(const ListedAck&) = delete;

  // Starts the timer thread; the error text when it cannot be started.
  Result<void> start();

  // After a tools/list answer built from `text` was written: sends the first
  // ping. A later listing replaces an earlier one still unconfirmed.
  Result<void> listed(std::string text);

  // A response line's id. True when it answered one of our pings (the
  // caller then has nothing more to do with it).
  bool on_response(const Json& id);

 private:
  void run();
  std::string ping_id(int stage) const;

  LineWriter& out_;
  std::string listed_path_;
  std::chrono::milliseconds batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t listing_ = 0;  // number of the latest listing
  int stage_ = 0;         // 0 idle, 1 first ping out, 2 window running, 3 second ping out
  std::string text_;
  std::chrono::steady_clock::time_point due_{};
  bool stop_ = false;
  std::thread thread_;
};

// The id of a JSON-RPC response line (an object with "result" or "error"
// and no "method"); nullopt for anything else.
std::optional<Json> response_id(std::string_view line);

}  // namespace wm::mcp
