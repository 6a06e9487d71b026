/*
 * Tests reading the tools file into a "tools/list" result and the three change sources.
 * `ChangeNotifier` writes one list-changed line per change of the file's bytes. `ToolsWatcher` and
 * `ToolsPoller` signal a shared `SignalChannel` when the file may have changed. Helpers rewrite
 * the file in place or by rename and poll for a condition, since the code under test reacts on its
 * own threads.
 */
#include "daemon/mcp/tools_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace wm::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text) {
  // Truncates and rewrites the same file, so a watcher sees a modification of the existing file
  // rather than a new one.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Replaces the file whole, so a reader on another thread never sees it
// truncated half-way through a rewrite.
void replace_file(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  // The temporary file sits in the same folder, so the rename stays on one filesystem and swaps
  // the file in one step.
  tmp += ".tmp";
  write_file(tmp, text);
  fs::rename(tmp, p);
}

// Polls `pred` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  // Checks every 2 ms and returns false only once the deadline has passed with `pred` still false.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct ReadCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no such file
  std::string tools;                   // the "tools/list" result
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolsFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ToolsFileRead, GivesTheListOrNothing) {
  const ReadCase& c = GetParam();
  test::TempDir dir;
  auto path = dir / "tools.json";
  if (c.content) write_file(path, *c.content);
  // Read errors never surface here: each case compares the dumped "tools/list" result built from
  // whatever `read_tools_file` returns.
  EXPECT_EQ(dump_json(tools_list_result(read_tools_file(path.string()))), c.tools);
}

// A missing, non-array, non-UTF-8 or half-written file gives an empty list. Members are copied
// with `input_schema` renamed to `inputSchema` and unknown ones dropped. A non-object entry
// becomes a tool with empty name and description and an empty object schema.
INSTANTIATE_TEST_SUITE_P(
    Files, ToolsFileRead,
    ::testing::Values(
        ReadCase{"missing", std::nullopt, R"({"tools":[]})"},
        ReadCase{"object", R"({"name":"t"})", R"({"tools":[]})"},
        ReadCase{"not_utf8", "[{\"name\":\"\xFF\"}]", R"({"tools":[]})"},
        ReadCase{"half_written", R"([{"name":"t","desc)", R"({"tools":[]})"},
        ReadCase{"copied_members",
                 "\n[{\"name\":\"t\",\"description\":\"d\",\"input_schema\":{\"type\":\"object\"},"
                 "\"extra\":1}]\n",
                 R"({"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"t"}]})"},
        ReadCase{
            "non_object_entry", "[[]]",
            R"({"tools":[{"description":"","inputSchema":{"properties":{},"type":"object"},"name":""}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsFileReadPaths, FolderOrEmptyPathGivesNothing) {
  test::TempDir dir;
  EXPECT_TRUE(read_tools_file(dir.path().string()).empty());
  EXPECT_EQ(read_text_or_empty(dir.path().string()), "");
  EXPECT_TRUE(read_tools_file("").empty());
}

// Collects what the notifier writes to its output through a pipe.
class NotifierHarness {
 public:
  // A reader thread drains the pipe into `written_` so the notifier's writes never block on a full
  // pipe.
  explicit NotifierHarness(fs::path path) : path_(std::move(path)) {
    if (::pipe(fds_) != 0) std::abort();
    out_ = std::make_unique<LineWriter>(fds_[1]);
    reader_ = std::thread([this] {
      char buf[512];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lk(mu_);
        written_.append(buf, static_cast<std::size_t>(n));
      }
    });
    // `start()` must succeed before any signal is sent.
    notifier_ = std::make_unique<ChangeNotifier>(path_.string(), changes, *out_,
                                                 [this](std::string_view m) {
                                                   std::lock_guard lk(mu_);
                                                   logged_.emplace_back(m);
                                                 });
    EXPECT_TRUE(notifier_->start().has_value());
  }
  ~NotifierHarness() {
    // The notifier stops first so nothing writes during teardown. Closing the write end then gives
    // the reader end of stream, so the join can return.
    notifier_.reset();
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  std::string written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::vector<std::string> logged() {
    std::lock_guard lk(mu_);
    return logged_;
  }
  // Sends one signal and waits until the notifier has taken it.
  void signal() {
    ASSERT_TRUE(changes->send());
    // Zero pending means the notifier has taken the signal, not that it has finished writing, so
    // tests still poll `written()`.
    ASSERT_TRUE(eventually([&] { return changes->pending() == 0; }));
  }

  // Capacity 16 leaves room for every signal a test sends.
  std::shared_ptr<SignalChannel> changes = std::make_shared<SignalChannel>(16);

 private:
  fs::path path_;
  int fds_[2];
  std::unique_ptr<LineWriter> out_;
  std::unique_ptr<ChangeNotifier> notifier_;
  std::thread reader_;
  std::mutex mu_;
  std::string written_;
  std::vector<std::string> logged_;
};

TEST(ChangeNotifier, NotifiesOncePerChangeOfTheBytes) {
  test::TempDir dir;
  auto path = dir / "tools.json";
  write_file(path, "[]");
  const std::string line = std::string(kListChangedLine) + "\n";
  {
    NotifierHarness h(path);
    // Same two bytes as at start, so no line is expected.
    replace_file(path, "[]");  // rewritten, same bytes
    h.signal();
    replace_file(path, R"([{"name":"a"}])");
    h.signal();
    h.signal();  // a second signal for the same change
    // The change from 2 to 14 bytes gives exactly one line even though two signals followed it.
    ASSERT_TRUE(eventually([&] { return h.written() == line; })) << h.written();
    // A deleted file reads as 0 bytes, which differs from 14, so a second line follows.
    std::remove(path.c_str());
    h.signal();
    ASSERT_TRUE(eventually([&] { return h.written() == line + line; })) << h.written();
    // Nothing changed since the last signal, so the log still holds exactly two entries.
    h.signal();
    EXPECT_EQ(h.logged(),
              (std::vector<std::string>{
                  "[bw-mcp-host] tools file changed (2 → 14 bytes) — notifying list_changed",
                  "[bw-mcp-host] tools file changed (14 → 0 bytes) — notifying list_changed"}));
  }
}

TEST(ToolsWatcher, RewriteInPlaceSignalsAndReadsDoNot) {
  test::TempDir dir;
  auto path = dir / "tools.json";
  write_file(path, "[]");
  auto changes = std::make_shared<SignalChannel>(16);
  ToolsWatcher watcher(path.string(), changes, 10ms);
  ASSERT_TRUE(watcher.start().has_value());
  // Changes are made only after the watcher reports healthy.
  ASSERT_TRUE(watcher.wait_healthy(2s));
  EXPECT_EQ(read_text_or_empty(path.string()), "[]");
  // An in-place rewrite must raise at least one pending signal.
  write_file(path, R"([{"name":"a"}])");
  EXPECT_TRUE(eventually([&] { return changes->pending() >= 1; }));
}

struct WatchCase {
  const char* name;
  std::function<void(const fs::path&)> change;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolsWatcherChange : public ::testing::TestWithParam<WatchCase> {};

// Whatever the daemon (or anyone) does to the file, the notifier must get a
// chance to compare its bytes; a deleted file reads as empty.
TEST_P(ToolsWatcherChange, Signals) {
  test::TempDir dir;
  auto path = dir / "tools.json";
  write_file(path, "[]");
  auto changes = std::make_shared<SignalChannel>(16);
  ToolsWatcher watcher(path.string(), changes, 10ms);
  ASSERT_TRUE(watcher.start().has_value());
  ASSERT_TRUE(watcher.wait_healthy(2s));
  GetParam().change(path);
  EXPECT_TRUE(eventually([&] { return changes->pending() >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ToolsWatcherChange,
    ::testing::Values(WatchCase{"deleted", [](const fs::path& p) { fs::remove(p); }},
                      WatchCase{"truncated", [](const fs::path& p) { fs::resize_file(p, 0); }},
                      WatchCase{"moved_away",
                                [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsWatcher, MissingFileFailsTheSelfTestWithoutCreatingIt) {
  test::TempDir dir;
  auto path = dir / "absent.json";
  auto changes = std::make_shared<SignalChannel>(16);
  ToolsWatcher watcher(path.string(), changes, 10ms);
  ASSERT_TRUE(watcher.start().has_value());
  // The self-test fails within 2 s and reports the watch error for the path, and the watcher must
  // not create the file.
  EXPECT_FALSE(watcher.wait_healthy(2s));
  EXPECT_EQ(watcher.failure(), "watch " + path.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(path));
}

TEST(ToolsWatcher, StopsWhileBlockedOnAFullChannel) {
  test::TempDir dir;
  auto path = dir / "tools.json";
  write_file(path, "[]");
  // Capacity 1 means the first change fills the channel, so later signals find it full.
  auto changes = std::make_shared<SignalChannel>(1);
  {
    ToolsWatcher watcher(path.string(), changes, 1ms);
    ASSERT_TRUE(watcher.start().has_value());
    ASSERT_TRUE(watcher.wait_healthy(2s));
    write_file(path, "[1]");
    ASSERT_TRUE(eventually([&] { return changes->pending() == 1; }));
    // Further batches find the channel full; destruction must not hang.
    write_file(path, "[2]");
  }
  // A send still fails once the watcher is gone.
  EXPECT_FALSE(changes->send());
}

TEST(ToolsPoller, SignalsWhenTheBytesChange) {
  test::TempDir dir;
  auto path = dir / "tools.json";
  auto changes = std::make_shared<SignalChannel>(16);
  // The file does not exist yet, so creating it is the first change of its bytes.
  ToolsPoller poller(path.string(), changes, 5ms);
  ASSERT_TRUE(poller.start().has_value());
  write_file(path, "[]");
  EXPECT_TRUE(eventually([&] { return changes->pending() >= 1; }));
}

}  // namespace
}  // namespace wm::mcp
