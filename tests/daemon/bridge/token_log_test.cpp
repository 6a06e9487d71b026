// The device token never reaches the log, even at debug level and when the
// job service echoes it back in an error body. Runs in a child process: the
// logger reads BW_LOG once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "bridge_test_support.hpp"
#include "daemon/bridge/cancel.hpp"
#include "daemon/bridge/heartbeat.hpp"
#include "daemon/bridge/results.hpp"
#include "support/mock_job_service.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

// Runs only in the death-test child: stdout goes to a temp file, debug logging is switched on, and
// three bridge calls fail with error bodies that echo the token. The child then exits 1 if the
// token appears anywhere in the log, 2 if the redacted body line or the later successful result
// line is missing, and 0 otherwise.
void log_a_bridge_session_worth_of_failures() {
  char name[] = "/tmp/wm-bridge-log-XXXXXX";
  // Unlinking right after mkstemp leaves a file with no name that stays reachable through fd until
  // the process exits.
  int fd = ::mkstemp(name);
  ::unlink(name);
  // Flushing first keeps anything already buffered for stdout out of the log file that dup2 puts
  // in its place.
  std::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
  ::setenv("BW_LOG", "debug", 1);
  // init_logging comes after BW_LOG is set, because the logger reads it once per process.
  log::init_logging();
  http_global_init();
  {
    test::MockJobService svc;
    std::string echo = std::string("unauthorized: Bearer ") + test::kTestToken;
    // Two failures and then a success for the result post, so the log holds both the redacted
    // error body and "result POST ok"; the cancel ack and the heartbeat each fail once with 401.
    svc.fail_next(test::kResultPath, 2, 500, echo);
    svc.fail_next(test::kCancelAckPath, 1, 401, echo);
    svc.fail_next(test::kHeartbeatPath, 1, 401, echo);
    auto config = test::bridge_config(svc.url());
    auto registry = std::make_shared<JobRegistry>();
    Runtime rt(2);
    auto vt = std::make_shared<test::VirtualTime>();
    // Retry delays go through shared virtual time, so the two failed result attempts don't hold up
    // the child with real waits.
    rt.block_on(post_result_with_retry(HttpClient{}, config, "j", Json::object(), std::nullopt,
                                       std::nullopt, test::virtual_retry(vt)));
    CancelRequest cancel;
    cancel.jobId = "j";
    rt.block_on(send_cancel_ack(cancel, config, true, test::virtual_retry(vt)));
    rt.block_on(send_heartbeat(config, registry, HttpClient{}, "1.1.54", std::nullopt));
  }
  // Flush before reading, so all of the log output is in the file.
  log::flush();
  ::lseek(fd, 0, SEEK_SET);
  std::string text = test::read_fd_to_end(fd);
  if (text.find(test::kTestToken) != std::string::npos) {
    std::fprintf(stderr, "token logged:\n%s", text.c_str());
    // _Exit ends the child at once, with no destructors or atexit handlers that could write more
    // output or change the exit code.
    std::_Exit(1);
  }
  if (text.find("body=unauthorized: Bearer [redacted]") == std::string::npos ||
      text.find("result POST ok") == std::string::npos) {
    std::fprintf(stderr, "expected lines missing:\n%s", text.c_str());
    std::_Exit(2);
  }
  std::_Exit(0);
}

TEST(BridgeLog, TokenIsNeverLogged) {
  // The threadsafe style re-runs the test binary for the child, so the child's logger starts fresh
  // and reads BW_LOG itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_a_bridge_session_worth_of_failures(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wm
