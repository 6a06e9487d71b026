#include "daemon/daemon.hpp"

namespace wm::daemon {

Task<Result<void>> start_daemon() {
  co_return unexpected(std::string("HTTP server not built yet"));
}

}  // namespace wm::daemon
