/*
 * Finds the `claude` executable in three steps, each tried only when the one before finds nothing:
 * `which claude`, the fixed and HOME-based install paths in a set order, then `which claude`
 * inside the user's login shell. BinFinder shares one run of such a search among callers: the
 * first caller to find no run under way creates a Run, puts it in the State and spawns drive_run,
 * and later callers take the same Run. drive_run runs the search on the blocking pool, drops the
 * Run from the State, then stores the result and wakes every parked caller. Each caller parks
 * until the Run is done or its own deadline passes.
 */
#include "daemon/pty/sessions/find_bin.hpp"

#include <sys/stat.h>

#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <string_view>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/waiter.hpp"

namespace wm::pty {

namespace {

// Unset and non-UTF-8 values alike come back as nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// stat follows symbolic links, so a link to a regular file counts; a folder, a missing path or a
// broken link does not.
bool names_regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lines of a child's output, "\n" ends a line and a "\r" before it belongs to
// the ending; each trimmed of Unicode white space.
std::vector<std::string> trimmed_lines(std::string_view raw) {
  const std::string text = utf8::lossy(raw);
  std::vector<std::string> lines;
  std::string_view rest = text;
  // Empty output gives no lines, and output ending in "\n" gives no empty last line: "a\r\nb\n"
  // gives "a" and "b".
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Only the "\r" of a line that "\n" ends is dropped here.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(utf8::trim(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs a program with fixed arguments: no shell ever parses outside text.
std::optional<std::string> run_ok(const std::string& program, std::vector<std::string> args,
                                  std::chrono::milliseconds limit) {
  process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  // A session of its own: an interactive login shell must not reach for the
  // daemon's terminal.
  o.new_session = true;
  auto out = process::run_capture(std::move(o), process::CaptureLimits{.timeout = limit});
  // A child that could not be run, or that ended unsuccessfully, gives nullopt; `which` exits
  // non-zero when it finds nothing, so the search goes on to its next step.
  if (!out || !out->status.success()) return std::nullopt;
  return std::move(out->out);
}

// Adds dir/entry/tail for each entry of `dir` whose name starts with `prefix` (every entry when it
// is empty), in the listing's order and without checking that the path exists; an unreadable
// folder adds nothing, and an error while listing keeps what was added.
void add_listed(std::vector<fs::path>& out, const fs::path& dir, std::string_view prefix,
                const fs::path& tail) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!prefix.empty() && name.rfind(prefix, 0) != 0) continue;
    out.push_back(it->path() / tail);
  }
}

}  // namespace

BinSearchInputs bin_search_inputs_from_env() {
  BinSearchInputs in;
  in.home = env_text("HOME");
  in.shell = env_text("SHELL");
  return in;
}

std::vector<fs::path> claude_candidates(const BinSearchInputs& in) {
  // Without HOME only the fixed candidates are tried.
  std::vector<fs::path> out = in.fixed_candidates;
  if (!in.home) return out;
  const fs::path h = *in.home;
  out.push_back(h / ".bun" / "bin" / "claude");
  out.push_back(h / ".volta" / "bin" / "claude");
  out.push_back(h / ".nvm" / "current" / "bin" / "claude");
  out.push_back(h / ".local" / "bin" / "claude");
  out.push_back(h / ".nodenv" / "shims" / "claude");
  out.push_back(h / ".fnm" / "aliases" / "default" / "bin" / "claude");
  // One candidate for each installed nvm version, in folder order.
  add_listed(out, h / ".nvm" / "versions" / "node", "", fs::path("bin") / "claude");
  add_listed(out, h / ".vscode" / "extensions", "anthropic.claude-code-",
             fs::path("resources") / "native-binary" / "claude");
  return out;
}

std::optional<fs::path> find_claude_binary(const BinSearchInputs& in) {
  if (auto out = run_ok(in.which_program, {"claude"}, in.child_limit)) {
    auto lines = trimmed_lines(*out);
    // Only the first line is taken, and it is not checked to be a file; an empty first line falls
    // through.
    if (!lines.empty() && !lines.front().empty()) return fs::path(lines.front());
  }
  for (const auto& c : claude_candidates(in))
    if (names_regular_file(c)) return c;
  if (in.shell) {
    // An interactive login shell runs the user's start-up files, which may set the PATH that finds
    // `claude`; those files may also print, so each line is tried and only one naming a regular
    // file is taken.
    if (auto out = run_ok(*in.shell, {"-ilc", "which claude 2>/dev/null"}, in.child_limit)) {
      for (const auto& line : trimmed_lines(*out))
        if (!line.empty() && names_regular_file(line)) return fs::path(line);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_claude_binary() {
  return find_claude_binary(bin_search_inputs_from_env());
}

// One search's outcome: `result` is written and `done` set together under `mu`, and `waiters`
// holds the callers parked until then.
struct BinFinder::Run {
  std::mutex mu;
  bool done = false;
  std::optional<fs::path> result;
  std::vector<detail::ParkedPtr> waiters;
};

// `running` is the run under way, or null when none is, guarded by `mu`.
struct BinFinder::State {
  Search search;
  std::mutex mu;
  std::shared_ptr<Run> running;
};

BinFinder::BinFinder(Search search) : st_(std::make_shared<State>()) {
  st_->search = std::move(search);
}

namespace {

// The one run's body: the search on the blocking pool, then every waiter woken.
Task<void> drive_run(std::shared_ptr<BinFinder::State> st, std::shared_ptr<BinFinder::Run> run) {
  std::optional<fs::path> found;
  try {
    auto r = co_await run_blocking([search = st->search] { return search(); });
    if (r) found = std::move(*r);
  } catch (...) {
    // A search that ended abnormally finds nothing.
  }
  {
    std::lock_guard lk(st->mu);
    // The run leaves the State before it is marked done, so no later caller joins a finished run:
    // one arriving from here on starts a new search. The check keeps a newer run in place.
    if (st->running == run) st->running.reset();
  }
  std::vector<detail::ParkedPtr> woken;
  {
    std::lock_guard lk(run->mu);
    run->result = std::move(found);
    run->done = true;
    // Waiters are taken under the lock and woken after it is released.
    woken = detail::take_all(run->waiters);
  }
  detail::wake_all(woken);
}

}  // namespace

Task<std::optional<fs::path>> BinFinder::find(std::chrono::milliseconds limit) {
  // The deadline counts from the call, so time spent starting the run is part of the limit.
  const auto deadline = Clock::now() + limit;
  std::shared_ptr<Run> run;
  bool start = false;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->running) {
      st_->running = std::make_shared<Run>();
      start = true;
    }
    run = st_->running;
  }
  if (start) {
    auto ex = co_await asio::this_coro::executor;
    wm::spawn(ex, drive_run(st_, run), "claude binary search");
  }
  auto ec = co_await detail::park(
      run, [](Run& r) { return r.done; },
      [](Run& r, detail::ParkedPtr p) { r.waiters.push_back(std::move(p)); },
      [](Run& r, const detail::ParkedPtr& p) { std::erase(r.waiters, p); }, deadline);
  // Cancellation is thrown on; a deadline that passes is not an error here.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  std::lock_guard lk(run->mu);
  // Not done means the caller's own limit passed, while the run itself goes on for the others.
  if (!run->done) co_return std::nullopt;
  co_return run->result;
}

BinFinder& claude_bin_finder() {
  // Never destroyed: a search may outlive main on the blocking pool.
  static BinFinder* finder = new BinFinder([] { return find_claude_binary(); });
  return *finder;
}

Task<std::optional<fs::path>> find_bin_with_timeout(unsigned limit_seconds) {
  // A limit of 0 puts the deadline at the call itself.
  auto found = co_await claude_bin_finder().find(std::chrono::seconds(limit_seconds));
  co_return found;
}

}  // namespace wm::pty
