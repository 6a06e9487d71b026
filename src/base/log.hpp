#pragma once
// Logging facade: log(target, level, fmt, args...). Outside text is always an
// argument, never the format string. Filter from BW_LOG, output on stdout.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets in use (module paths of the sources).
namespace target {
inline constexpr std::string_view daemon = "wendmoor_app::daemon";
inline constexpr std::string_view state = "wendmoor_app::daemon::state";
inline constexpr std::string_view server = "wendmoor_app::daemon::server";
inline constexpr std::string_view cascade = "wendmoor_app::daemon::providers::cascade";
inline constexpr std::string_view claude_cli = "wendmoor_app::daemon::providers::claude_cli";
inline constexpr std::string_view pty_provider = "wendmoor_app::daemon::pty::provider";
inline constexpr std::string_view stream_json = "wendmoor_app::daemon::pty::stream_json";
inline constexpr std::string_view bridge = "wendmoor_app::daemon::bridge";
inline constexpr std::string_view bridge_transport = "wendmoor_app::daemon::bridge::transport";
inline constexpr std::string_view bridge_dispatcher = "wendmoor_app::daemon::bridge::dispatcher";
inline constexpr std::string_view bridge_registry = "wendmoor_app::daemon::bridge::registry";
// Library records (HTTP server framework, HTTP client) log under these.
inline constexpr std::string_view http_server = "beast::server";
inline constexpr std::string_view http_client = "curl::client";
}  // namespace target

// Installs the process-wide logger once (reads BW_LOG and NO_COLOR).
// In MCP mode pass to_stdout=false: lines then go nowhere.
void init_logging(bool to_stdout = true);

// True when the filter admits `level` for `target`.
bool enabled(std::string_view target, Level level);

// Writes one whole line (timestamp, level, target, message). Unfiltered.
void write(std::string_view target, Level level, std::string_view message);

// Flushes pending output (called before _exit).
void flush();

// The filter: directives "target=level" or a bare level, comma-separated.
// A target matches every event target that begins with it; the longest match
// decides; an event that no directive matches is not written.
class Filter {
 public:
  // Fails when any directive does not parse. "" gives a filter that admits
  // nothing.
  static std::optional<Filter> parse(std::string_view spec);
  // "wendmoor_app" at info, the HTTP server framework at warn.
  static Filter defaults();
  // From the variable's value: unset (nullptr), not UTF-8 or not parsing
  // gives the defaults.
  static Filter from_env(const char* value);

  bool admits(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level = 0;   // 0 = off
  };
  std::vector<Directive> directives_;
};

// Colour is on unless NO_COLOR holds a non-empty value.
bool colour_from_env(const char* no_color);

// One formatted line, newline included (exposed for tests).
std::string format_line(std::chrono::system_clock::time_point at, std::string_view target,
                        Level level, std::string_view message, bool colour);

template <class... A>
void log(std::string_view tgt, Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(tgt, level)) write(tgt, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  log(tgt, Level::Error, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  log(tgt, Level::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  log(tgt, Level::Info, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  log(tgt, Level::Debug, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view tgt, fmt::format_string<A...> f, A&&... args) {
  log(tgt, Level::Trace, f, std::forward<A>(args)...);
}

}  // namespace wm::log
