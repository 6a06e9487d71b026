#pragma once
// Runs the built executable in its "--mcp" mode over pipes, with a private
// HOME, settings and temp folder and a chosen environment, and collects what
// it writes to standard output and standard error.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {

class McpProcess {
 public:
  // `env` is added to HOME, BW_SETTINGS_DIR, TMPDIR and PATH (a value of
  // nullopt leaves the variable unset). BW_LOG=trace is set so that a log
  // line sent to standard output would show up in the tests.
  // With `read_stdout` false nobody reads standard output until
  // close_stdout() closes it.
  McpProcess(const TempDir& home, std::map<std::string, std::optional<std::string>> env,
             bool read_stdout = true);
  ~McpProcess();  // kills the child when it still runs

  void write(std::string_view bytes);
  void close_stdin();
  // Closes the parent's end of the child's standard output (only when it is
  // not being read).
  void close_stdout();

  // Waits until the collected stream satisfies `pred`; false on time-out.
  bool wait_stdout(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_stderr(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_stderr_has(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string out();
  std::string err();
  std::vector<std::string> out_lines();

  // Waits for the exit and for both streams to reach their end; the exit code
  // (-1 when killed by a signal or on time-out).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  void pump(int fd, std::string* into, bool* done);
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit);

  process::Child child_;
  process::UniqueFd in_;
  int out_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::thread out_thread_, err_thread_;
};

// Counts the occurrences of `needle` in `hay`.
std::size_t count_of(const std::string& hay, std::string_view needle);

}  // namespace wm::test
