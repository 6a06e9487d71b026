#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace wm::files {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs `fn` with a permissive umask so the modes below come from the code,
// not from the test environment.
template <class F>
void with_umask(mode_t mask, F fn) {
  mode_t old = ::umask(mask);
  fn();
  ::umask(old);
}

TEST(Files, CreateDirsPrivate) {
  test::TempDir tmp;
  with_umask(0, [&] {
    fs::path deep = tmp / "a" / "b" / "c";
    ASSERT_TRUE(create_dirs_private(deep));
    for (auto p : {tmp / "a", tmp / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    // Existing folders are left as they are; a second call succeeds.
    fs::create_directory(tmp / "open");
    fs::permissions(tmp / "open", fs::perms::all);
    ASSERT_TRUE(create_dirs_private(tmp / "open" / "inner"));
    EXPECT_EQ(mode_of(tmp / "open"), 0777u);
    EXPECT_TRUE(create_dirs_private(deep));
  });
  EXPECT_TRUE(create_dirs_private(""));
  // A file in the way is an error.
  ASSERT_TRUE(write_private(tmp / "file", "x"));
  EXPECT_FALSE(create_dirs_private(tmp / "file" / "sub"));
}

TEST(Files, WritePrivateIsOwnerOnlyFromTheStart) {
  test::TempDir tmp;
  with_umask(0, [&] {
    auto p = tmp / "secret.json";
    ASSERT_TRUE(write_private(p, "one"));
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(read_file(p).value(), "one");
    // An existing, wider file is narrowed and truncated.
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(write_private(p, "2"));
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(read_file(p).value(), "2");
  });
}

TEST(Files, ReplacePrivate) {
  test::TempDir tmp;
  with_umask(0, [&] {
    auto p = tmp / "settings.json";
    ASSERT_TRUE(write_private(p, "old"));
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(replace_private(p, "new content"));
    EXPECT_EQ(read_file(p).value(), "new content");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_FALSE(files::exists(tmp / "settings.json.tmp"));
    // A given temp name is used and gone afterwards.
    ASSERT_TRUE(replace_private(p, "third", tmp / "settings.tmp"));
    EXPECT_EQ(read_file(p).value(), "third");
    EXPECT_FALSE(files::exists(tmp / "settings.tmp"));
  });
  // A failing rename leaves the target untouched and no temp file behind.
  fs::create_directory(tmp / "dir");
  ASSERT_TRUE(write_private(tmp / "dir" / "x", "keep"));
  EXPECT_FALSE(replace_private(tmp / "dir", "data"));
  EXPECT_FALSE(files::exists(tmp / "dir.tmp"));
  EXPECT_EQ(read_file(tmp / "dir" / "x").value(), "keep");
  // Missing folder: error, nothing created.
  EXPECT_FALSE(replace_private(tmp / "missing" / "f", "data"));
}

TEST(Files, ReplaceNeverShowsAPartialFile) {
  test::TempDir tmp;
  auto p = tmp / "f";
  const std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(replace_private(p, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(replace_private(p, i % 2 ? a : b));
    stop = true;
  });
  while (!stop) {
    auto r = read_file(p);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r == a || *r == b) << "torn read of " << r->size() << " bytes";
  }
  writer.join();
}

TEST(Files, AppendPrivateLinesStayWhole) {
  test::TempDir tmp;
  auto p = tmp / "calls.jsonl";
  with_umask(0, [&] {
    ASSERT_TRUE(append_private(p, "first\n"));
    EXPECT_EQ(mode_of(p), 0600u);
  });
  // Several processes append at once; every line must come out whole.
  const int kProcs = 4, kLines = 200;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    // Built before fork: the child only opens, writes and exits.
    const std::string line = std::string(3000, static_cast<char>('A' + k)) + "\n";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        if (!append_private(p, line)) ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto content = read_file(p).value();
  std::size_t start = 0, lines = 0;
  while (start < content.size()) {
    auto nl = content.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(content.data() + start, nl - start);
    if (lines > 0) {
      ASSERT_EQ(line.size(), 3000u);
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "interleaved line";
    }
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 1u + kProcs * kLines);
}

TEST(Files, ReadErrorsAreOsText) {
  test::TempDir tmp;
  auto r = read_file(tmp / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(files::exists(tmp / "nope"));
  EXPECT_TRUE(files::exists(tmp.path()));
  EXPECT_EQ(read_file(tmp.path()).error(), "Is a directory");
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
}

}  // namespace
}  // namespace wm::files
