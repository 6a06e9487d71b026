/*
 * Holds one process-wide Config behind an atomic pointer. init_logging builds it once from BW_LOG
 * and NO_COLOR and publishes it with release order, while readers load it with acquire order and
 * fall back to a built-in default until then. The header's log() asks enabled(), which applies the
 * filter's longest-prefix rule, then write() formats a UTC line with microseconds and emits it
 * whole under a mutex. Configs are never freed, so a reference returned by config() stays valid.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace wm::log {

namespace {

struct Config {
  Filter filter;
  bool colour = false;
  bool to_stdout = true;
};

// Until init_logging runs (unit tests of other modules), lines use the
// default filter without colour.
const Config* initial_config() {
  static const Config* c = new Config{Filter::defaults(), false, true};
  return c;
}

std::atomic<const Config*> g_config{nullptr};
std::once_flag g_init_once;
std::mutex g_write_mu;

const Config& config() {
  const Config* c = g_config.load(std::memory_order_acquire);
  return c != nullptr ? *c : *initial_config();
}

std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  // Only ASCII letters are lowered, so "WARN" and "Warn" both give 2.
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The numbers match Level's values; 0 means off and admits no level, since every Level is at
  // least 1.
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      // Padded to five characters so the fields after the level line up.
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Writes the whole line under the lock so lines of different threads never
// interleave; a failed write is reported on stderr and the line dropped.
void emit(std::string_view line) {
  std::lock_guard lk(g_write_mu);
  while (!line.empty()) {
    // write may take only part of the line; the loop advances past what was written and retries on
    // EINTR.
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = "log line dropped: " + files::errno_text(errno) + "\n";
      [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, msg.data(), msg.size());
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t pos = 0;
  // Uses <= so the item after a final comma is still visited; empty items are skipped, so "" or
  // ",," yields a filter with no directives that admits nothing.
  while (pos <= spec.size()) {
    std::size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = trim_ascii(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    Directive d;
    std::size_t eq = item.find('=');
    // A bare level gets an empty target, which is a prefix of every event target.
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item);
      if (!lvl) return std::nullopt;
      d.max_level = *lvl;
    } else {
      std::string_view target = trim_ascii(item.substr(0, eq));
      auto lvl = parse_level(trim_ascii(item.substr(eq + 1)));
      if (target.empty() || !lvl) return std::nullopt;
      d.target = std::string(target);
      d.max_level = *lvl;
    }
    f.directives_.push_back(std::move(d));
  }
  return f;
}

Filter Filter::defaults() {
  Filter f;
  f.directives_.push_back({"wendmoor_app", static_cast<int>(Level::Info)});
  f.directives_.push_back({std::string(target::http_server), static_cast<int>(Level::Warn)});
  return f;
}

Filter Filter::from_env(const char* value) {
  if (value == nullptr) return defaults();
  std::string_view v(value);
  if (!utf8::is_valid(v)) return defaults();
  auto f = parse(v);
  return f ? *f : defaults();
}

bool Filter::admits(std::string_view tgt, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A plain byte-prefix test: "wendmoor_app" matches "wendmoor_app::daemon", and also any target
    // that merely starts with those bytes.
    if (tgt.substr(0, d.target.size()) != d.target) continue;
    // Later directives of the same length override earlier ones.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With the defaults, "beast::server" at Info matches only the second directive, whose max is 2,
  // so Info (3) is rejected; "wendmoor_app::daemon" at Info passes with max 3.
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

bool colour_from_env(const char* no_color) {
  if (no_color == nullptr) return true;
  std::string_view v(no_color);
  if (!utf8::is_valid(v)) return true;
  return v.empty();
}

std::string format_line(std::chrono::system_clock::time_point at, std::string_view tgt, Level level,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(at.time_since_epoch()).count();
  // Floor division for times before the epoch: -1 µs gives secs -1 and frac 999999, so
  // 23:59:59.999999 of the day before.
  auto secs = us / 1000000;
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string line;
  line.reserve(ts.size() + tgt.size() + message.size() + 48);
  // With colour the timestamp and target are dimmed and the level tinted; each escape is reset so
  // the message keeps the terminal's own style.
  if (colour) {
    line += kDim;
    line += ts;
    line += kReset;
    line += ' ';
    line += level_colour(level);
    line += level_text(level);
    line += kReset;
    line += ' ';
    line += kDim;
    line += tgt;
    line += ':';
    line += kReset;
  } else {
    line += ts;
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += tgt;
    line += ':';
  }
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void init_logging(bool to_stdout) {
  // call_once makes every later call a no-op, whatever to_stdout it passes.
  std::call_once(g_init_once, [to_stdout] {
    auto* c = new Config{Filter::from_env(std::getenv("BW_LOG")),
                         colour_from_env(std::getenv("NO_COLOR")), to_stdout};
    g_config.store(c, std::memory_order_release);  // lives for the process
  });
}

bool enabled(std::string_view tgt, Level level) {
  const Config& c = config();
  // With to_stdout false nothing is enabled, so log() skips even formatting its arguments.
  return c.to_stdout && c.filter.admits(tgt, level);
}

void write(std::string_view tgt, Level level, std::string_view message) {
  const Config& c = config();
  // write is unfiltered but still honours to_stdout.
  if (!c.to_stdout) return;
  emit(format_line(std::chrono::system_clock::now(), tgt, level, message, c.colour));
}

void flush() {
  // Lines are written straight to the descriptor; taking the lock waits for
  // a line another thread is writing.
  std::lock_guard lk(g_write_mu);
}

}  // namespace wm::log
