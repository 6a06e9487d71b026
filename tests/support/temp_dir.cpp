/*
 * Gives tests a private temp folder, plain file helpers and descriptor readers. TempDir creates a
 * uniquely named folder with mkdtemp and removes its whole tree on destruction, ignoring errors.
 * The read helpers return whatever was read. The fixture and mode helpers report trouble through
 * gtest expectations and then return.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <system_error>

namespace wm::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "wm-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp fills the trailing X's in place, so tmpl's own buffer is passed. If the folder cannot
  // be made, the run ends.
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::filesystem::path(WM_FIXTURES_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << relative;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_raw(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Only permission bits are kept: a file mode of 0100755 gives 0755.
  return st.st_mode & 0777;
}

std::string read_fd_to_end(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried. End of file or any other error ends the loop with what was
    // read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

std::optional<std::smatch> read_until_match(int fd, std::string& text, const std::regex& re,
                                            std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::smatch m;
    // The text is checked before any read, so a match already present returns without waiting.
    if (std::regex_search(text, m, re)) return m;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error loops back to recheck the deadline. Each wait is only the time
    // left, so the call stays within limit.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream or a read error gives up even when time remains.
    if (n <= 0) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace wm::test
