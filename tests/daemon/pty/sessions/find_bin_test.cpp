/*
 * Tests how the CLI binary is found. A stubbed `which` is asked first, and the first line of its
 * output is taken as it stands. Next comes an ordered list of candidate paths: two given ones, six
 * under the home folder, then paths built from folders listed under the home. A login shell is
 * asked last. `BinFinder` wraps one search so that callers arriving together share a single run,
 * each caller waits only up to its own limit, and a finished run is not kept. `Sandbox` points
 * every input into a temporary folder, so the machine's own PATH and installs never affect a
 * result.
 */
#include "daemon/pty/sessions/find_bin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_raw;

// The stubs are shell scripts marked executable, so the search can run them as programs.
void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  write_raw(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// An empty file is enough, because the search looks for a regular file and never reads its
// content.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_raw(p, "");
}

// Inputs that never look at the machine's own install folders or PATH.
struct Sandbox {
  TempDir dir;
  BinSearchInputs in;
  // The default `which` stub exits 1, so that step finds nothing unless a test rewrites it. With
  // no shell set, the login-shell step is skipped.
  Sandbox() {
    in.which_program = (dir / "which").string();
    write_script(dir / "which", "exit 1");
    in.fixed_candidates = {dir / "opt" / "claude", dir / "usr-local" / "claude"};
    in.home = (dir / "home").string();
    in.shell = std::nullopt;
    in.child_limit = 10s;
  }
  fs::path home() const { return dir / "home"; }
};

TEST(FindClaudeBinary, WhichAnswerIsTakenUnchecked) {
  struct Case {
    const char* which_body;
    std::optional<std::string> expected;  // nullopt: falls through (to nothing)
  };
  // Leading spaces and a trailing CR are trimmed, the path need not exist, and a missing final
  // newline is accepted. A non-zero exit discards the output. An empty first line means no answer
  // even when a path follows it.
  const Case cases[] = {
      {"printf '  /does/not/exist/claude \\r\\n/second\\n'", "/does/not/exist/claude"},
      {"printf '/x/claude'", "/x/claude"},
      {"printf '/x/claude\\n'; exit 1", std::nullopt},
      {"exit 0", std::nullopt},
      {"printf '\\n/x/claude\\n'", std::nullopt},  // only the first line counts
  };
  for (const auto& c : cases) {
    Sandbox s;
    // Each case starts from a fresh sandbox with no candidate files and no shell, so a rejected
    // answer leaves nothing to find.
    write_script(s.dir / "which", c.which_body);
    auto got = find_claude_binary(s.in);
    if (c.expected) {
      ASSERT_TRUE(got) << c.which_body;
      EXPECT_EQ(*got, fs::path(*c.expected)) << c.which_body;
    } else {
      EXPECT_FALSE(got) << c.which_body;
    }
  }
}

TEST(FindClaudeBinary, WhichIsGivenTheOneArgumentClaude) {
  Sandbox s;
  // The stub prints its argument count and first argument, so the returned "1|claude" proves that
  // exactly one argument was passed and that the answer is never checked on disk.
  write_script(s.dir / "which", "printf '%s|%s\\n' \"$#\" \"$1\"");
  EXPECT_EQ(find_claude_binary(s.in), fs::path("1|claude"));
}

TEST(FindClaudeBinary, CandidatesInOrder) {
  Sandbox s;
  const fs::path h = s.home();
  auto c = claude_candidates(s.in);
  // The first eight entries are fixed: the two given candidates, then six under home. Entries from
  // listed folders follow them.
  std::vector<fs::path> head(c.begin(), c.begin() + 8);
  EXPECT_EQ(head, (std::vector<fs::path>{
                      s.dir / "opt" / "claude",
                      s.dir / "usr-local" / "claude",
                      h / ".bun/bin/claude",
                      h / ".volta/bin/claude",
                      h / ".nvm/current/bin/claude",
                      h / ".local/bin/claude",
                      h / ".nodenv/shims/claude",
                      h / ".fnm/aliases/default/bin/claude",
                  }));
  // Without a home folder only the two fixed candidates remain.
  s.in.home.reset();
  EXPECT_EQ(claude_candidates(s.in).size(), 2u);
}

TEST(FindClaudeBinary, ListedFolders) {
  Sandbox s;
  const fs::path h = s.home();
  fs::create_directories(h / ".nvm/versions/node/v20");
  fs::create_directories(h / ".nvm/versions/node/v18");
  fs::create_directories(h / ".vscode/extensions/anthropic.claude-code-1.2.3");
  fs::create_directories(h / ".vscode/extensions/anthropic.claude-code");  // no hyphen
  fs::create_directories(h / ".vscode/extensions/other.ext");
  auto c = claude_candidates(s.in);
  // The count is 8 + 3 = 11: two node version folders and the one extension folder with a
  // hyphenated suffix. The un-suffixed folder and `other.ext` add nothing.
  ASSERT_EQ(c.size(), 8u + 3u);
  // Node versions in the order the folder lists them, whatever their numbers.
  std::vector<fs::path> listed;
  // The expected order comes from iterating the folder itself, since `directory_iterator` order is
  // unspecified. The search keeps that order and does not sort by version.
  for (const auto& e : fs::directory_iterator(h / ".nvm/versions/node"))
    listed.push_back(e.path() / "bin/claude");
  EXPECT_EQ(std::vector<fs::path>(c.begin() + 8, c.begin() + 10), listed);
  EXPECT_EQ(c[10],
            h / ".vscode/extensions/anthropic.claude-code-1.2.3/resources/native-binary/claude");
}

TEST(FindClaudeBinary, FirstExistingRegularFileWins) {
  Sandbox s;
  const fs::path h = s.home();
  // A folder never counts; a link to a regular file does.
  fs::create_directories(s.dir / "opt" / "claude");
  touch(h / ".local/bin/claude");
  touch(s.dir / "real-claude");
  fs::create_directories(h / ".volta/bin");
  fs::create_symlink(s.dir / "real-claude", h / ".volta/bin/claude");
  EXPECT_EQ(find_claude_binary(s.in), h / ".volta/bin/claude");

  // `usr-local` is second in the order, so a file there then beats both.
  touch(s.dir / "usr-local" / "claude");
  EXPECT_EQ(find_claude_binary(s.in), s.dir / "usr-local" / "claude");
}

TEST(FindClaudeBinary, LoginShellLast) {
  Sandbox s;
  touch(s.dir / "from-shell" / "claude");
  const std::string path = (s.dir / "from-shell" / "claude").string();
  // The shell is asked exactly this, with a greeting it prints first.
  write_script(
      s.dir / "shell",
      "[ \"$1\" = -ilc ] && [ \"$2\" = 'which claude 2>/dev/null' ] && [ $# = 2 ] || exit 9\n"
      "echo 'Welcome to the machine'\necho\necho '  " +
          path + "  '");
  s.in.shell = (s.dir / "shell").string();
  EXPECT_EQ(find_claude_binary(s.in), fs::path(path));

  // A candidate found earlier means the shell is never started.
  touch(s.home() / ".bun/bin/claude");
  EXPECT_EQ(find_claude_binary(s.in), s.home() / ".bun/bin/claude");
}

TEST(FindClaudeBinary, ShellValueIsAProgramNeverACommandLine) {
  Sandbox s;
  const fs::path marker = s.dir / "marker";
  // Had this string gone through a shell, the `-c` would create the marker. Its absence shows that
  // the whole string is taken as one program path, which does not exist.
  s.in.shell = "/bin/sh -c 'touch " + marker.string() + "' #";
  EXPECT_FALSE(find_claude_binary(s.in));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(FindClaudeBinary, ShellThatFailsOrNamesNoFile) {
  // `/tmp` exists but is a folder, `/nope/claude` does not exist, and `exit 3` fails. All three
  // give nothing.
  for (const char* body : {"echo /tmp; exit 0", "echo /nope/claude", "exit 3"}) {
    Sandbox s;
    write_script(s.dir / "shell", body);
    s.in.shell = (s.dir / "shell").string();
    EXPECT_FALSE(find_claude_binary(s.in)) << body;
  }
}

// A search the test releases by hand, counting its runs.
struct GatedSearch {
  // `runs` counts how many searches started. `release` keeps each one spinning until the test sets
  // it from its own thread, which is why both are atomic.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::optional<fs::path> answer = fs::path("/found/claude");
  BinFinder::Search fn() {
    return [this] {
      ++runs;
      while (!release) std::this_thread::sleep_for(1ms);
      return answer;
    };
  }
};

TEST(BinFinder, ConcurrentCallersShareOneRun) {
  Runtime rt(2);
  GatedSearch g;
  BinFinder finder(g.fn());
  std::vector<std::future<std::optional<fs::path>>> futs;
  for (int i = 0; i < 3; ++i)
    futs.push_back(asio::co_spawn(rt.executor(), finder.find(10s), asio::use_future));
  while (g.runs == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  g.release = true;
  std::vector<std::optional<fs::path>> results;
  for (auto& f : futs) results.push_back(f.get());
  EXPECT_EQ(g.runs, 1);
  for (const auto& r : results) EXPECT_EQ(r, fs::path("/found/claude"));

  // A finished run is forgotten: the next caller searches afresh.
  auto again = rt.block_on(finder.find(10s));
  EXPECT_EQ(again, fs::path("/found/claude"));
  EXPECT_EQ(g.runs, 2);
}

TEST(BinFinder, LimitPassesFirst) {
  Runtime rt(2);
  GatedSearch g;
  BinFinder finder(g.fn());
  auto t0 = Clock::now();
  // The 50 ms limit passes while the search is still held, so this caller gets nothing back
  // quickly. The search itself goes on.
  auto r = rt.block_on(finder.find(50ms));
  EXPECT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 5s);
  // The run goes on; a caller arriving meanwhile joins it and gets its result.
  auto fut = asio::co_spawn(rt.executor(), finder.find(10s), asio::use_future);
  std::this_thread::sleep_for(20ms);
  g.release = true;
  auto joined = fut.get();
  EXPECT_EQ(joined, fs::path("/found/claude"));
  // One run: the late caller joined the search still in progress rather than starting another.
  EXPECT_EQ(g.runs, 1);
}

TEST(BinFinder, SearchThatThrowsFindsNothing) {
  Runtime rt(2);
  // A search that throws yields an empty result instead of passing the exception to the caller.
  BinFinder finder([]() -> std::optional<fs::path> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(rt.block_on(finder.find(5s)));
}

}  // namespace
}  // namespace wm::pty
