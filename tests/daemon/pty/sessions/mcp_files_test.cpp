/*
 * Tests the per-session files for the tool server. It covers where the state folder lives, how the
 * tools and config files are named from the session id, the config JSON text and the file modes.
 * `McpToolsFile` rewrites the tools list in place with sorted keys and skips writes whose bytes
 * are unchanged. It also reads a sibling ".listed" file holding the digest the tool server last
 * listed, and drops that file when the content changes. `ListedWatch` wakes a waiting turn when
 * that sibling is written, or otherwise at its limit.
 */
#include "daemon/pty/sessions/mcp_files.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/runtime.hpp"
#include "base/sha256.hpp"
#include "daemon/pty/sessions/listed_watch.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using test::mode_of;
using test::read_raw;
using test::TempDir;
using test::write_raw;
using namespace std::chrono_literals;

TEST(McpStateDir, FirstMatchWins) {
  // A home folder wins when given. Otherwise the settings folder is used unless it is not valid
  // UTF-8, then the temp folder, and with neither, /tmp.
  EXPECT_EQ(mcp_state_dir_from(fs::path("/h"), "/other", "/t"),
            fs::path("/h/.brackwater/mcp-state"));
  EXPECT_EQ(mcp_state_dir_from(std::nullopt, "/s", "/t"), fs::path("/s/mcp-state"));
  EXPECT_EQ(mcp_state_dir_from(std::nullopt, "/bad\xfe", "/t"), fs::path("/t/brackwater-mcp"));
  EXPECT_EQ(mcp_state_dir_from(std::nullopt, nullptr, nullptr), fs::path("/tmp/brackwater-mcp"));
}

TEST(McpFiles, NamedAfterTheFirstEightCharacters) {
  const std::string id = "0f1e2d3c-aaaa-4bbb-8ccc-dddddddddddd";
  // Only the id's first eight characters, "0f1e2d3c", appear in both names.
  EXPECT_EQ(tools_file_path("/d", id), fs::path("/d/tools-0f1e2d3c.json"));
  EXPECT_EQ(config_file_path("/d", id), fs::path("/d/config-0f1e2d3c.json"));
}

TEST(McpFiles, ConfigurationTextKeysSorted) {
  // Keys in every object come out sorted (`args`, `command`, `env`), and the URL is loopback on
  // the given port.
  EXPECT_EQ(mcp_config_json("/opt/wm/daemon", 7431, "0f1e2d3c-aaaa-4bbb-8ccc-dddddddddddd",
                            "/h/.brackwater/mcp-state/tools-0f1e2d3c.json"),
            R"({"mcpServers":{"bw":{"args":["--mcp"],"command":"/opt/wm/daemon","env":{)"
            R"("BW_DAEMON_URL":"http://127.0.0.1:7431",)"
            R"("BW_SESSION_ID":"0f1e2d3c-aaaa-4bbb-8ccc-dddddddddddd",)"
            R"("BW_TOOLS_FILE":"/h/.brackwater/mcp-state/tools-0f1e2d3c.json"}}}})");
  // Paths that are not UTF-8 and characters JSON must escape.
  auto text = mcp_config_json("/a\"b\\c", 1, "id", std::string("/t\xff"));
  EXPECT_NE(text.find(R"("command":"/a\"b\\c")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"BW_TOOLS_FILE\":\"/t\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(McpFiles, PrivateFilesInAPrivateFolder) {
  TempDir t;
  const fs::path dir = t / "home/.brackwater/mcp-state";
  ASSERT_TRUE(ensure_mcp_state_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // A folder left wider by an older run is narrowed.
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(ensure_mcp_state_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  const std::string id = "12345678-0000-4000-8000-000000000000";
  const auto tools = tools_file_path(dir, id);
  const auto config = config_file_path(dir, id);
  ASSERT_TRUE(McpToolsFile(tools).clear());
  ASSERT_TRUE(write_mcp_config(config, tools, id, 7425));
  EXPECT_EQ(read_raw(tools), "[]");
  EXPECT_EQ(mode_of(tools), 0600u);
  EXPECT_EQ(mode_of(config), 0600u);
  auto cfg = read_raw(config);
  EXPECT_NE(cfg.find("\"BW_DAEMON_URL\":\"http://127.0.0.1:7425\""), std::string::npos) << cfg;
  // The config's command is the running executable's own path.
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_NE(cfg.find("\"command\":\"" + exe->string() + "\""), std::string::npos) << cfg;

  // The parent folder does not exist, so the write fails. `rfind(prefix, 0) == 0` is a starts-with
  // check.
  auto bad = write_mcp_config(t / "missing/config.json", tools, id, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("mcp config write failed: ", 0), 0u) << bad.error();
}

TEST(McpToolsFile, RewrittenInPlaceWithSortedKeys) {
  TempDir t;
  McpToolsFile f(t / "tools-abc.json");
  ASSERT_TRUE(f.clear());
  struct stat before;
  ASSERT_EQ(::stat(f.path().c_str(), &before), 0);

  // The tool server watches this very file: a rename would leave its watch on
  // the old inode.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, f.path().c_str(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF),
            0);

  auto tool = parse_json(
      R"({"name":"get_weather","input_schema":{"type":"object","properties":{}},"description":"Weather"})");
  ASSERT_TRUE(tool);
  // Keys are re-sorted at every level: `description`, `input_schema`, `name`, and inside the
  // schema `properties` before `type`.
  ASSERT_TRUE(f.write({*tool, *tool}));
  const std::string one =
      R"({"description":"Weather","input_schema":{"properties":{},"type":"object"},"name":"get_weather"})";
  EXPECT_EQ(read_raw(f.path()), "[" + one + "," + one + "]");
  ASSERT_TRUE(f.write({}));
  EXPECT_EQ(read_raw(f.path()), "[]");

  struct stat after;
  ASSERT_EQ(::stat(f.path().c_str(), &after), 0);
  // The inode is the same after two writes, so the file was rewritten in place and not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(in, buf, sizeof buf);
  ASSERT_GT(n, 0);
  bool modified = false;
  // Events vary in length: each is a header followed by `len` bytes of name. No deletion or move
  // of the file may appear.
  for (char* p = buf; p < buf + n;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    EXPECT_FALSE(ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF));
    modified |= (ev->mask & IN_MODIFY) != 0;
    p += sizeof(inotify_event) + ev->len;
  }
  EXPECT_TRUE(modified);
  ::close(in);
}

// A session starts with the empty list, named as listed (its CLI holds no
// tools yet). Unchanged bytes are not written again; a change drops the
// listed digest of the old content, and the digests name the file's bytes.
TEST(McpToolsFile, WrittenOnlyWhenItsBytesChange) {
  TempDir t;
  McpToolsFile f(t / "tools-abc.json");
  auto listed = f.path();
  listed += ".listed";
  ASSERT_TRUE(f.clear());
  EXPECT_EQ(read_raw(f.path()), "[]");
  // `clear` also records the empty list's digest as listed, since a fresh CLI holds no tools.
  EXPECT_EQ(f.listed_digest(), sha256_hex("[]"));
  EXPECT_EQ(mode_of(listed), 0600u);
  // The same empty list again returns false, because nothing was written.
  EXPECT_EQ(f.write_if_changed({}), Result<bool>(false));
  EXPECT_EQ(f.listed_digest(), sha256_hex("[]"));

  const std::vector<Json> tools{Json{{"name", "a"}}};
  EXPECT_EQ(f.write_if_changed(tools), Result<bool>(true));
  EXPECT_EQ(f.digest(), sha256_hex(R"([{"name":"a"}])"));
  // This imitates the tool server recording the digest it listed.
  write_raw(listed, f.digest());
  EXPECT_EQ(f.listed_digest(), f.digest());

  EXPECT_EQ(f.write_if_changed(tools), Result<bool>(false));
  EXPECT_EQ(f.listed_digest(), f.digest());  // still what the tool server listed

  // The content changes, so the stale listed digest is dropped.
  EXPECT_EQ(f.write_if_changed({}), Result<bool>(true));
  EXPECT_EQ(read_raw(f.path()), "[]");
  EXPECT_EQ(f.listed_digest(), "");
}

// The turn's wake-up for the listed digest: a write of that file wakes it at
// once; nothing, or another session's file, leaves it waiting to its limit.
TEST(ListedWatch, WakesOnTheListedFileAndOtherwiseAtTheLimit) {
  TempDir dir;
  const auto tools = dir / "tools-aaaaaaaa.json";
  write_raw(tools, "[]");
  Runtime rt{2};
  auto watch = rt.block_on(ListedWatch::open(tools));
  ASSERT_TRUE(watch);

  // The lambda returns how long `changed()` blocked. Without a matching write it returns at its
  // limit.
  auto waited = [&](std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    rt.block_on(watch->changed(limit));
    return Clock::now() - start;
  };
  EXPECT_GE(waited(60ms), 60ms);
  // Another session's ".listed" file is ignored, so the wait still runs its full 60 ms.
  write_raw(dir / "tools-bbbbbbbb.json.listed", "other");
  EXPECT_GE(waited(60ms), 60ms);

  auto listed = tools;
  listed += ".listed";
  // The write comes from another thread while the test blocks in `changed`, so the wait ends far
  // short of its 30 s limit.
  std::thread server([&] { write_raw(listed, "digest"); });
  EXPECT_LT(waited(30s), 10s);
  server.join();

  // Opening fails when the watched file's folder does not exist.
  EXPECT_FALSE(rt.block_on(ListedWatch::open(dir / "gone" / "tools.json")));
}

}  // namespace
}  // namespace wm::pty
