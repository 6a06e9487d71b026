// The built daemon against the mock Messages API: whole and streamed calls
// through the anthropic-api provider, the recording on disk, and the refusal
// to start beside a live daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "daemon/bridge/config.hpp"
#include "daemon/daemon.hpp"
#include "daemon/state/pid_registry.hpp"
#include "support/mock_job_service.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using process::Child;
using process::SpawnOptions;
using process::Stdio;
using process::UniqueFd;
using test::MockRequest;
using test::MockResponse;
using test::MockUpstream;
using test::read_until_match;

TEST(DaemonEndpoints, BaseUrlsFromTheEnvironment) {
  struct Case {
    const char* base;
    std::string anthropic;
    std::string openai;
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, "https://api.anthropic.com/v1/messages",
            "https://api.openai.com/v1/chat/completions"},
           {"", "https://api.anthropic.com/v1/messages",
            "https://api.openai.com/v1/chat/completions"},
           {"http://127.0.0.1:9", "http://127.0.0.1:9/v1/messages",
            "http://127.0.0.1:9/chat/completions"},
           {"http://h/v1/", "http://h/v1/v1/messages", "http://h/v1/chat/completions"},
           {"http://h/proxy//", "http://h/proxy/v1/messages", "http://h/proxy/chat/completions"}}) {
    SCOPED_TRACE(c.base ? c.base : "(unset)");
    EXPECT_EQ(daemon::anthropic_endpoint(c.base), c.anthropic);
    EXPECT_EQ(daemon::openai_endpoint(c.base), c.openai);
  }
}

class DaemonE2E : public ::testing::Test {
 protected:
  // Each test gets its own home, settings and temp folders, with an API key the daemon must pass
  // upstream as x-api-key.
  DaemonE2E() {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "settings");
    std::filesystem::create_directories(tmp_ / "tmp");
    std::ofstream(tmp_ / "settings" / "settings.json") << R"({"anthropicApiKey":"sk-test-key"})";
  }

  // The environment is built from scratch, not inherited, and both provider base URLs point at the
  // mock upstream; the openai base already ends in /v1.
  std::vector<std::string> env(uint16_t base_port) const {
    return {"HOME=" + (tmp_ / "home").string(),
            "BW_SETTINGS_DIR=" + (tmp_ / "settings").string(),
            "TMPDIR=" + (tmp_ / "tmp").string(),
            "PATH=/usr/bin:/bin",
            "NO_COLOR=1",
            "BW_DAEMON_PORT=" + std::to_string(base_port),
            "ANTHROPIC_BASE_URL=" + upstream_.url(),
            "OPENAI_BASE_URL=" + upstream_.url("/v1")};
  }

  Child start(uint16_t base_port, const std::vector<std::string>& extra_env = {}) {
    SpawnOptions o;
    o.program = WM_DAEMON_EXE;
    o.env = env(base_port);
    o.env->insert(o.env->end(), extra_env.begin(), extra_env.end());
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    auto child = spawn(o);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(*child);
  }

  // A second daemon started on `port` beside a live one exits 1 saying so.
  void expect_refused_beside_live_daemon(uint16_t port) {
    Child second = start(port);
    auto err = second.take_stderr();
    auto status = second.wait_for(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    std::string text;
    ASSERT_TRUE(read_until_match(err.get(), text, std::regex("\n"), 1s));
    EXPECT_EQ(text, "daemon error: port " + std::to_string(port) +
                        " already serving a live wendmoor daemon\n");
  }

  // Starts the daemon on a port of the system's choosing and waits for it.
  void start_listening(const std::vector<std::string>& extra_env = {}) {
    // Port 0 lets the system choose; the real port is parsed from the daemon's "listening" log
    // line.
    daemon_ = start(0, extra_env);
    out_ = daemon_.take_stdout();
    auto m = read_until_match(out_.get(), log_,
                              std::regex("daemon listening on 127\\.0\\.0\\.1:(\\d+)"), 10s);
    ASSERT_TRUE(m) << log_;
    port_ = static_cast<uint16_t>(std::stoi((*m)[1]));
  }

  void TearDown() override {
    // A pid of 0 or less means no daemon was started, so there is nothing to kill.
    if (daemon_.pid() > 0) {
      daemon_.kill(SIGKILL);
      daemon_.wait_for(5s);
    }
  }

  test::TempDir tmp_;
  MockUpstream upstream_;
  Child daemon_;
  UniqueFd out_;
  std::string log_;  // the daemon's standard output so far
  uint16_t port_ = 0;
};

TEST_F(DaemonE2E, WholeAndStreamedCallsThroughTheMockMessagesApi) {
  // One handler serves both calls: a body with "stream": true gets SSE chunks, and any other body
  // gets a single JSON message.
  upstream_.on("POST", "/v1/messages", [](const MockRequest& r) {
    auto body = Json::parse(r.body);
    if (body.value("stream", false)) {
      return MockResponse::events(
          {"event: message_start\ndata: "
           "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_up2\","
           "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-haiku-4\",\"content\":[]"
           ","
           "\"usage\":{\"input_tokens\":7,\"output_tokens\":0}}}\n\n",
           "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
           "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"streamed\"}}\n\n",
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
           "\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"});
    }
    return MockResponse::json(
        200, R"({"id":"msg_up","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
             R"("content":[{"type":"text","text":"hello from the mock"}],"stop_reason":"end_turn",)"
             R"("usage":{"input_tokens":11,"output_tokens":3}})");
  });
  start_listening();

  auto whole = test::raw_http(port_, {"POST",
                                      "/v1/messages",
                                      {{"Content-Type", "application/json"},
                                       {"x-wm-provider", "anthropic-api"},
                                       {"x-wm-session-id", "e2e"}},
                                      R"({"model":"claude-sonnet-4-6","max_tokens":64,)"
                                      R"("messages":[{"role":"user","content":"say hello"}]})"});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200u) << whole->body;
  auto reply = Json::parse(whole->body);
  EXPECT_EQ(reply["id"], "msg_up");
  EXPECT_EQ(reply["provider"], "anthropic-api");
  EXPECT_EQ(reply["content"], Json::parse(R"([{"type":"text","text":"hello from the mock"}])"));
  EXPECT_EQ(reply["usage"], Json::parse(R"({"input_tokens":11,"output_tokens":3})"));

  auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("x-api-key"), "sk-test-key");

  auto streamed = test::raw_http(
      port_, {"POST",
              "/v1/messages",
              {{"Content-Type", "application/json"}, {"x-wm-provider", "anthropic-api"}},
              R"({"model":"claude-haiku-4","stream":true,)"
              R"("messages":[{"role":"user","content":"stream it"}]})"});
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->status, 200u) << streamed->body;
  EXPECT_NE(streamed->body.find("event: message_start\n"), std::string::npos) << streamed->body;
  EXPECT_NE(streamed->body.find("\"text\":\"streamed\""), std::string::npos);
  // 58 is the length of the expected tail: 20 for the event line, 30 for the data line, 1 for the
  // blank line and 7 for the ": end" comment the daemon adds after message_stop.
  EXPECT_EQ(streamed->body.substr(streamed->body.size() - 58),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n: end\n\n");

  // Both calls are in the call-record file, in order, and in the total.
  std::string lines = wm::test::read_raw(tmp_ / "settings" / "recent-calls.jsonl");
  std::istringstream in(lines);
  std::vector<Json> records;
  for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  ASSERT_EQ(records.size(), 2u) << lines;
  EXPECT_EQ(records[0]["sessionId"], "e2e");
  EXPECT_EQ(records[0]["status"], "success");
  EXPECT_EQ(records[0]["promptPreview"], "say hello");
  EXPECT_EQ(records[1]["model"], "claude-haiku-4");
  // Eight characters: the length of "streamed", the only streamed text delta.
  EXPECT_EQ(records[1]["responseLength"], 8);
  EXPECT_EQ(records[1]["status"], "success");
  double total = std::stod(wm::test::read_raw(tmp_ / "settings" / "lifetime-cost-avoided.json"));
  // Each call adds input and output tokens times the per-model rates written here: (33 + 45) / 1e6
  // for the whole call plus (7 + 10) / 1e6 for the streamed one, 95e-6 in all.
  EXPECT_DOUBLE_EQ(total, (3 * 11 + 15 * 3) / 1e6 + (1 * 7 + 5 * 2) / 1e6);
}

TEST_F(DaemonE2E, SecondDaemonBesideALiveOneExitsWithCode1) {
  // Any server answering GET /v1/health with a 2xx status counts as a live daemon.
  MockUpstream peer;
  peer.on("GET", "/v1/health", MockResponse::json(200, "{}"));
  expect_refused_beside_live_daemon(peer.port());
}

TEST_F(DaemonE2E, SecondDaemonRefusesToStartBesideALiveDaemon) {
  start_listening();
  expect_refused_beside_live_daemon(port_);
  // The first one still answers.
  auto health = test::raw_http(port_, {"GET", "/v1/health", {}, {}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

// A process whose command line reads like the CLI's.
Child start_fake_cli() {
  SpawnOptions o;
  // sleep runs under argv0 "claude-fake-cli", so its command line reads like the CLI's while it
  // just waits 60 seconds.
  o.program = "sleep";
  o.argv0 = "claude-fake-cli";
  o.args = {"60"};
  o.stdin_mode = Stdio::Null;
  auto c = spawn(o);
  if (!c) ADD_FAILURE() << c.error();
  return std::move(*c);
}

TEST_F(DaemonE2E, SecondDaemonBesideALiveOneKillsNothing) {
  // The live daemon's CLI, recorded in the registry both daemons share.
  Child cli = start_fake_cli();
  PidRegistry live_run(tmp_ / "settings", "run-of-the-live-daemon");
  live_run.record(static_cast<uint32_t>(cli.pid()), "claude");
  const std::string registry = wm::test::read_raw(live_run.path());

  // A busy live daemon answers its health check slowly (up to 1 s): time in
  // which a start-up that recycled too early would rewrite the registry.
  MockUpstream peer;
  const auto path = live_run.path();
  // The health check replies once 1s has passed or as soon as the registry file changes, so an
  // early rewrite is caught while the second daemon is still starting.
  peer.on("GET", "/v1/health", [path, registry](const MockRequest&) {
    auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end && wm::test::read_raw(path) == registry)
      std::this_thread::sleep_for(5ms);
    return MockResponse::json(200, "{}");
  });
  Child second = start(peer.port());
  auto status = second.wait_for(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  // try_wait returning nothing means the process has not exited.
  EXPECT_FALSE(cli.try_wait()) << "the live daemon's CLI was killed";
  EXPECT_EQ(wm::test::read_raw(live_run.path()), registry);
  // A daemon that was refused also seeds no trust entry.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "home" / ".claude.json"));
}

TEST_F(DaemonE2E, StartRecyclesTheCliOfAnEarlierRunAndSeedsTheTrustEntry) {
  Child cli = start_fake_cli();
  PidRegistry earlier(tmp_ / "settings", "run-before-a-crash");
  earlier.record(static_cast<uint32_t>(cli.pid()), "claude");

  start_listening();
  ASSERT_TRUE(read_until_match(
      out_.get(), log_, std::regex("recycled 1 orphan claude pid\\(s\\) from prior run"), 10s))
      << log_;
  auto status = cli.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The earlier run's registry is emptied after its recorded pid has been killed.
  EXPECT_EQ(wm::test::read_raw(earlier.path()), "[]");
  // The trust seed ran with the default working folder, the home folder.
  ASSERT_TRUE(
      read_until_match(out_.get(), log_, std::regex("trust-seed: claude.json updated"), 10s))
      << log_;
  auto trust = Json::parse(wm::test::read_raw(tmp_ / "home" / ".claude.json"));
  // The trust entry is keyed by the home folder path, the default working folder.
  EXPECT_EQ(trust["projects"][(tmp_ / "home").string()]["hasTrustDialogAccepted"], true);
}

TEST_F(DaemonE2E, StartLogsTheBridgeLineWithATokenHintOnly) {
  const std::string token = "wmbr_dt_d3v1c3-s3cr3t-t0k3n";
  // "TRUE" in capitals still enables the bridge, and the trailing slashes are trimmed from the
  // endpoint shown in the log.
  start_listening({"WM_BRIDGE_ENABLED=TRUE", "WM_BRIDGE_URL=http://127.0.0.1:9/jobs//",
                   "WM_BRIDGE_DEVICE_TOKEN=" + token});
  // The line comes before the server binds, so it is already in the log.
  const std::string want = "bridge: enabled — endpoint=http://127.0.0.1:9/jobs, executorIdHint=" +
                           std::string(kDeviceTokenPrefix) + sha256_hex(token).substr(0, 8) + "…";
  EXPECT_NE(log_.find(want), std::string::npos) << log_;
  EXPECT_EQ(log_.find("d3v1c3"), std::string::npos) << log_;
}

TEST_F(DaemonE2E, BridgeConnectsWithItsTokenAndAnswersAnAssignedJob) {
  test::MockJobService svc;
  const std::string token = "wmbr_dt_e2e-token";
  start_listening(
      {"WM_BRIDGE_ENABLED=true", "WM_BRIDGE_URL=" + svc.url(), "WM_BRIDGE_DEVICE_TOKEN=" + token});
  ASSERT_TRUE(svc.wait_connects(1, 10s));
  auto connect = svc.all_requests().front();
  ASSERT_NE(connect.header("authorization"), nullptr);
  EXPECT_EQ(*connect.header("authorization"), "Bearer " + token);
  svc.send_connected("conn-1");
  svc.send_job_assign({{"jobId", "job-1"},
                       {"requestId", "req-1"},
                       {"params", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}}});
  // The job's result reaches the service (a failure while no CLI answers).
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/result", 1, 20s));
  ASSERT_TRUE(svc.wait_complete("/bridge/jobs/result", 0, 10s));
  auto result = test::json_body(svc.requests("/bridge/jobs/result")[0]);
  EXPECT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(log_.find("e2e-token"), std::string::npos) << log_;
}

TEST_F(DaemonE2E, StartWithoutTheBridgeSaysHowToEnableIt) {
  // "yes" does not count as enabled, so the daemon logs how to turn the bridge on.
  start_listening(
      {"WM_BRIDGE_ENABLED=yes", "WM_BRIDGE_URL=http://127.0.0.1:9", "WM_BRIDGE_DEVICE_TOKEN=t"});
  EXPECT_NE(log_.find("bridge: disabled (set WM_BRIDGE_ENABLED=true + WM_BRIDGE_URL + "
                      "WM_BRIDGE_DEVICE_TOKEN to enable)"),
            std::string::npos)
      << log_;
}

}  // namespace
}  // namespace wm
