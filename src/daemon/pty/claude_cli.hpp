#pragma once
// The claude-cli provider: each call takes the CLI session of its session
// key, runs one turn on it with the runner BW_DAEMON_RUNNER names, and
// answers whole or as a stream. The turn runs on the call's own task (a
// stream's is its producer), so a call abandoned half-way (client gone,
// cancelled) stops its turn where it stands, and its session leaves the key
// at once, so a half-used CLI never serves the key again; so does a
// pseudo-terminal turn that failed (its CLI may still be busy with it, and
// a failed upstream call's prompt would be sent again with the next one),
// and a stateless call's.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/pty/stream_json/stream_json_turn.hpp"
#include "daemon/pty/turn/pty_turn.hpp"

namespace wm::pty {

inline constexpr std::string_view kClaudeCliLogTarget =
    "wendmoor_app::daemon::providers::claude_cli";

// False (the stream-json runner) when `value` is, ignoring ASCII case, one
// of "sj", "json", "streamjson", "stream-json", "stream_json"; true
// otherwise, also for no value or one that is not UTF-8.
bool use_pty_runner(const char* value);
// From BW_DAEMON_RUNNER, read at every call.
bool use_pty_runner();

// A CLI session lent to one call.
struct CliCall {
  PtyTurnSession turn;
  std::shared_ptr<void> hold;               // keeps the session alive for the call
  std::shared_ptr<AsyncMutex> turn_lock{};  // held for the whole turn when set
  const void* session = nullptr;            // which session it is, to its lender
};

// The session pool as the provider uses it.
class CliSessions {
 public:
  virtual ~CliSessions() = default;
  // Errors: the pool's text. A `stateless` call's session leaves the key
  // when the call ends.
  virtual Task<Result<CliCall>> acquire(std::string key, bool stateless) = 0;
  // Whether `call`'s session is still the one bound to `key`.
  virtual bool bound(const std::string& key, const CliCall& call) = 0;
  // Takes `call`'s session off `key` at once, when it is still bound there.
  // Never waits.
  virtual void evict(const std::string& key, const CliCall& call) = 0;
  // A turn on `call`'s session has ended and it stays with `key`: it is the
  // key's most recent use, and sessions kept beyond what the pool keeps at
  // rest may go now. Never waits.
  virtual void rested(const std::string& /*key*/, const CliCall& /*call*/) {}
};

struct ClaudeCliOptions {
  PtyTurnContext pty{};  // its jobs and staged stores are the provider's too
  StreamJsonTurnDeps stream_json{};
  std::function<bool()> use_pty = [] { return use_pty_runner(); };
};

class ClaudeCliProvider final : public Provider {
 public:
  ClaudeCliProvider(std::shared_ptr<CliSessions> sessions, ClaudeCliOptions options);
  std::string_view name() const override { return "claude-cli"; }
  ProviderKind kind() const override { return ProviderKind::ClaudeCli; }
  Task<ProviderHealth> probe() override;
  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest request) override;
  Task<Result<EventStream, ProviderError>> stream(ProviderRequest request) override;

 private:
  std::shared_ptr<CliSessions> sessions_;
  ClaudeCliOptions options_;
};

}  // namespace wm::pty
