// Resident memory of the daemon executable (run as a child, so that this
// program's own buffers do not count) in front of the tests' mock Messages
// API: idle, after one call with a 50 MB body, after ten 5 MB calls, after
// ten 5 MB calls made of 40-character text blocks, and a while later. Every call goes to the
// anthropic-api provider, so a body travels the whole road: read, parsed, turned into the upstream
// request, sent, answered.
//
//   bench_memory [daemon executable]   (default: the one built beside it)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "canned_reply.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using wm::bench::kWholeReply;
using wm::test::MockResponse;
using wm::test::RawConnection;

// A field of /proc/PID/status, in MiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    double kib = 0;
    rest >> kib;
    return kib / 1024;
  }
  return -1;
}

// Sends a whole call made of `head`, `count` times `piece`, and `tail`, in
// pieces of about 64 KiB; true when it was answered 200.
bool send_call(uint16_t port, const std::string& head, const std::string& piece, std::size_t count,
               const std::string& tail) {
  RawConnection conn(port, 120s);
  if (!conn.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Type: application/json\r\nx-wm-provider: anthropic-api\r\n"
                 "Content-Length: " +
                 std::to_string(head.size() + count * piece.size() + tail.size()) + "\r\n\r\n" +
                 head))
    return false;
  std::string batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch += piece;
    if (batch.size() >= 64 * 1024 || i + 1 == count) {
      if (!conn.send(batch)) return false;
      batch.clear();
    }
  }
  if (!conn.send(tail)) return false;
  auto res = conn.read_response();
  return res && res->status == 200;
}

const std::string kHead = R"({"model":"claude-sonnet-4-6","max_tokens":64,"messages":[)";

// A call whose one prompt is `bytes` long (a few large blocks in the daemon).
bool call(uint16_t port, std::size_t bytes) {
  return send_call(port, kHead + R"({"role":"user","content":")", std::string(1000, 'w'),
                   bytes / 1000, R"("}]})");
}

// A call of about `bytes` in text blocks of 40 characters (many small blocks).
bool call_in_blocks(uint16_t port, std::size_t bytes) {
  const std::string block = R"({"type":"text","text":"wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww"},)";
  return send_call(port, kHead + R"({"role":"user","content":[)", block, bytes / block.size(),
                   R"({"type":"text","text":"end"}]}]})");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : WM_DAEMON_EXE;
  wm::test::TempDir tmp;
  for (const char* d : {"home", "settings", "tmp"}) std::filesystem::create_directories(tmp / d);
  std::ofstream(tmp / "settings" / "settings.json") << R"({"anthropicApiKey":"sk-bench"})";

  wm::test::MockUpstream mock;
  mock.on("POST", "/v1/messages", MockResponse::json(200, kWholeReply));

  wm::process::SpawnOptions o;
  o.program = exe;
  o.env = std::vector<std::string>{"HOME=" + (tmp / "home").string(),
                                   "BW_SETTINGS_DIR=" + (tmp / "settings").string(),
                                   "TMPDIR=" + (tmp / "tmp").string(),
                                   "PATH=/usr/bin:/bin",
                                   "NO_COLOR=1",
                                   "BW_DAEMON_PORT=0",
                                   "ANTHROPIC_BASE_URL=" + mock.url()};
  o.stdin_mode = wm::process::Stdio::Null;
  o.stdout_mode = wm::process::Stdio::Pipe;
  o.stderr_mode = wm::process::Stdio::Null;
  auto daemon = wm::process::spawn(o);
  if (!daemon) {
    std::fprintf(stderr, "spawn failed: %s\n", daemon.error().c_str());
    return 1;
  }
  auto out = daemon->take_stdout();
  std::string log;
  auto m = wm::test::read_until_match(
      out.get(), log, std::regex("daemon listening on 127\\.0\\.0\\.1:(\\d+)"), 20s);
  if (!m) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", log.c_str());
    return 1;
  }
  const auto port = static_cast<uint16_t>(std::stoi((*m)[1]));
  const pid_t pid = daemon->pid();
  // The daemon's log goes on being read, so that it never blocks on a full pipe.
  std::thread drain([fd = out.get()] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });

  auto report = [&](const char* when) {
    std::printf("%-38s RSS %7.1f MiB   peak %7.1f MiB\n", when, status_mib(pid, "VmRSS"),
                status_mib(pid, "VmHWM"));
    std::fflush(stdout);
  };
  bool ok = true;
  for (int i = 0; i < 3; ++i) ok &= call(port, 100);
  std::this_thread::sleep_for(2s);
  report("idle, after three small calls");
  ok &= call(port, 50'000'000);
  report("right after a 50 MB call");
  std::this_thread::sleep_for(2s);
  report("2 s after the 50 MB call");
  for (int i = 0; i < 10; ++i) ok &= call(port, 5'000'000);
  report("right after ten 5 MB calls");
  std::this_thread::sleep_for(2s);
  report("2 s after the 5 MB calls");
  for (int i = 0; i < 10; ++i) ok &= call_in_blocks(port, 5'000'000);
  report("right after ten 5 MB calls in blocks");
  std::this_thread::sleep_for(2s);
  report("2 s after the calls in blocks");
  std::this_thread::sleep_for(10s);
  report("12 s after the calls in blocks");
  if (!ok) std::printf("a call failed\n");

  daemon->kill(SIGKILL);
  daemon->wait_for(5s);
  drain.join();
  return ok ? 0 : 1;
}
