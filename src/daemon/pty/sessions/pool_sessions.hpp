#pragma once
// The session pool as the claude-cli provider borrows from it: each call gets
// the session of its key with the session's terminal, its recorded model and
// its turn lock.
#include <functional>
#include <memory>
#include <string>

#include "daemon/pty/claude_cli.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/pty/terminal/session.hpp"
#include "daemon/pty/turn/model_switch.hpp"

namespace wm::pty {

// The model fields of a session's process, under the session's lock.
class PtySessionModel final : public SessionModel {
 public:
  explicit PtySessionModel(std::shared_ptr<PtySession> session) : session_(std::move(session)) {}
  Task<bool> with_fields(const std::function<void(ModelFields&)>& fn) override;

 private:
  std::shared_ptr<PtySession> session_;
};

class PoolCliSessions final : public CliSessions {
 public:
  explicit PoolCliSessions(PtyPool pool) : pool_(std::move(pool)) {}
  Task<Result<CliCall>> acquire(std::string key, bool stateless) override;
  bool bound(const std::string& key, const CliCall& call) override;
  void evict(const std::string& key, const CliCall& call) override;
  void rested(const std::string& key, const CliCall& call) override;

 private:
  PtyPool pool_;
};

}  // namespace wm::pty
