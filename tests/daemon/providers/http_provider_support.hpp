#pragma once
// Helpers for the tests of the HTTP providers: one-line descriptions of
// stream items (so expected sequences read as tables) and draining a stream
// under a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"

namespace wm::test {

inline std::string describe(const StreamEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::MessageStart>) {
          return fmt::format("start {} {} in={}", v.id, v.model, v.input_tokens);
        } else if constexpr (std::is_same_v<T, ev::TextBlockStart>) {
          return fmt::format("text_start {}", v.index);
        } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
          return fmt::format("text {} {}", v.index, v.text);
        } else if constexpr (std::is_same_v<T, ev::ToolUseStart>) {
          return fmt::format("tool_start {} {} {}", v.index, v.id, v.name);
        } else if constexpr (std::is_same_v<T, ev::InputJsonDelta>) {
          return fmt::format("json {} {}", v.index, v.partial_json);
        } else if constexpr (std::is_same_v<T, ev::BlockStop>) {
          return fmt::format("block_stop {}", v.index);
        } else if constexpr (std::is_same_v<T, ev::MessageDelta>) {
          return fmt::format("delta {} out={}", v.stop_reason, v.output_tokens);
        } else if constexpr (std::is_same_v<T, ev::MessageStop>) {
          return "message_stop";
        } else {
          return fmt::format("error {} {}", v.code, v.message);
        }
      },
      e);
}

inline std::vector<std::string> describe(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: the socket is bound (so no one else gets the port) but never listens.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot reserve a port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string url(std::string_view path = "") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// An event callback that sends every event on `sink`.
inline std::function<void(StreamEvent)> emit_to(StreamSink sink) {
  return [sink = std::move(sink)](StreamEvent e) { sink.send(std::move(e)); };
}

// Every item until the end; a stream still open at the deadline is a failure.
inline Task<std::vector<StreamEvent>> drain(
    EventStream stream, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::vector<StreamEvent> out;
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto next = co_await stream.next(deadline);
    if (auto* e = std::get_if<StreamEvent>(&next)) {
      out.push_back(std::move(*e));
    } else if (std::holds_alternative<StreamEnd>(next)) {
      co_return out;
    } else {
      ADD_FAILURE() << "stream still open at the deadline";
      co_return out;
    }
  }
}

// Opens the provider's stream and reads it to its end.
inline Task<Result<std::vector<StreamEvent>, ProviderError>> open_and_drain(ProviderPtr p,
                                                                            ProviderRequest r) {
  auto s = co_await p->stream(std::move(r));
  if (!s) co_return unexpected(std::move(s.error()));
  co_return co_await drain(std::move(*s));
}

}  // namespace wm::test
