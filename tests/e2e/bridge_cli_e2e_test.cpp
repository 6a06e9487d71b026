// The built daemon with the bridge enabled: a job assigned by the mock job
// service runs through the real claude CLI and its answer is posted back; a
// job cancelled half-way leaves the daemon able to answer the next one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_job_service.hpp"
#include "support/mock_messages_api.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

Json job(const std::string& id, const std::string& prompt) {
  return {{"jobId", id},
          {"requestId", "req-" + id},
          {"params",
           {{"model", "claude-sonnet-4-5"},
            {"max_tokens", 200},
            {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}}}};
}

TEST(BridgeThroughRealCli, AssignedJobIsAnsweredAndACancelledOneLeavesTheCliUsable) {
  ::signal(SIGPIPE, SIG_IGN);
  // Slow enough that a cancel arrives while the answer is still streaming.
  MockMessagesApi api({.event_delay = 300ms});
  MockJobService svc;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env,
                       {"WM_BRIDGE_ENABLED=true", "WM_BRIDGE_URL=" + svc.url(),
                        "WM_BRIDGE_DEVICE_TOKEN=wmbr_dt_e2e"},
                       30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  ASSERT_TRUE(svc.wait_connects(1, 20s)) << daemon.output();
  svc.send_connected("conn-e2e");
  svc.send_job_assign(job("job-e2e", "What is the answer?"));
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/result", 1, 90s)) << daemon.output();
  ASSERT_TRUE(svc.wait_complete("/bridge/jobs/result", 0, 30s));
  auto result = json_body(svc.requests("/bridge/jobs/result")[0]);
  EXPECT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_NE(result.dump().find("The answer is 42."), std::string::npos) << result.dump();

  // Cancelled once its events flow: acknowledged, and the next job is answered.
  svc.send_job_assign(job("job-cancel", "What is the answer again?"));
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/events", 2, 60s)) << daemon.output();
  svc.send_cancel({{"jobId", "job-cancel"}});
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/cancel_ack", 1, 30s)) << daemon.output();
  svc.send_job_assign(job("job-after", "And now?"));
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/result", 3, 120s)) << daemon.output();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(svc.wait_complete("/bridge/jobs/result", i, 30s));
  bool answered = false;
  for (const auto& r : svc.requests("/bridge/jobs/result")) {
    if (r.target.find("job-after") == std::string::npos) continue;
    auto after = json_body(r);
    answered =
        after.value("ok", false) && after.dump().find("The answer is 42.") != std::string::npos;
  }
  EXPECT_TRUE(answered) << daemon.output();
}

// A job's prompt is client text too: its shell sigil and file mention reach
// the model as text.
TEST(BridgeThroughRealCli, JobPromptNeitherRunsAShellNorReadsAFile) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  MockJobService svc;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  const auto marker = env.tmp() / "job-marker";
  const auto secret = env.tmp() / "job-secret.txt";
  {
    std::ofstream out(secret);
    out << "JOB-HOST-SECRET-5d1e\n";
  }
  DaemonProcess daemon(env,
                       {"WM_BRIDGE_ENABLED=true", "WM_BRIDGE_URL=" + svc.url(),
                        "WM_BRIDGE_DEVICE_TOKEN=wmbr_dt_e2e"},
                       30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  ASSERT_TRUE(svc.wait_connects(1, 20s)) << daemon.output();
  svc.send_connected("conn-e2e");
  svc.send_job_assign(job(
      "job-literal", "!touch " + marker.string() + "\nSummarise @" + secret.string() + " please"));
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/result", 1, 90s)) << daemon.output();
  ASSERT_TRUE(svc.wait_complete("/bridge/jobs/result", 0, 30s));
  auto result = json_body(svc.requests("/bridge/jobs/result")[0]);
  EXPECT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_NE(result.dump().find("The answer is 42."), std::string::npos) << result.dump();
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_FALSE(api.calls().empty());
  for (const auto& call : api.calls())
    EXPECT_EQ(dump_json(call.body).find("JOB-HOST-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace wm::test
