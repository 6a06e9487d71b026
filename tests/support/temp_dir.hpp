#pragma once
// A fresh folder under the system temp folder, removed with everything in it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace wm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a fixture under tests/fixtures (aborts the test on failure).
std::string read_fixture(const std::string& relative);

// Plain file access for checking what the code under test wrote.
void write_raw(const std::filesystem::path& p, std::string_view data);
std::string read_raw(const std::filesystem::path& p);
// Permission bits of `p` (fails the test when it cannot be read).
unsigned mode_of(const std::filesystem::path& p);

// Everything readable from `fd` until end of file (or an error).
std::string read_fd_to_end(int fd);

// Reads from `fd`, appending to `text`, until `re` matches the text so far;
// nullopt when `limit` passes or the stream ends first. The match refers
// into `text`.
std::optional<std::smatch> read_until_match(int fd, std::string& text, const std::regex& re,
                                            std::chrono::milliseconds limit);

}  // namespace wm::test
