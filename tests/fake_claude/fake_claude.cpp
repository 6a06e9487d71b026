// A stand-in for the `claude` CLI: runs in a pseudo-terminal, draws screens
// like the real CLI 2.1.328 and reacts to what is typed, so spawn and turn
// tests run without the real one.
//
// Environment:
//   FAKE_CLAUDE_RECORD=<file>   write {"argv":[...],"cwd":"...","env":{...}} there at start
//   FAKE_CLAUDE_INPUT_LOG=<file> append every byte typed into the terminal
//   FAKE_CLAUDE_REPLAY=<file>   write a recorded .raw stream, then idle until hang-up
//   FAKE_CLAUDE_SCRIPT=<file>   run this script (else the built-in one below)
//   FAKE_CLAUDE_HANGUP_HOLD=<file> once hung up, go on ending until this file
//                               exists (at most 10 s), then exit 0 (the real
//                               CLI takes a moment to end gracefully)
// A first argument "--fake-script=<file>" works as FAKE_CLAUDE_SCRIPT.
//
// With "--output-format stream-json" it runs as the CLI's stream-json mode
// instead: reads standard input to its end (appended to FAKE_CLAUDE_INPUT_LOG),
// writes the lines of FAKE_CLAUDE_STREAM_JSON (default: the recorded
// stream-json-text.jsonl), then exits with FAKE_CLAUDE_EXIT (default 0), or
// with FAKE_CLAUDE_HANG=1 never exits.
//
// Script format: one directive per line; '#' starts a comment line.
//   start NAME            the first state (default: the first one defined)
//   state NAME            begins a state; the directives below belong to it:
//     |TEXT               one row of its screen (everything after '|', as is)
//     screen-file FILE    rows from a file (relative: the script's folder, then
//                         the fixture screens of the tests)
//     include NAME        the rows of state NAME (defined earlier) at this point
//     raw-file FILE       write this byte stream instead of drawing rows
//     on EVENT NEXT       go to state NEXT on EVENT
//     after MS NEXT       go to state NEXT MS milliseconds after entering
//     exit CODE [TEXT]    on entering: leave the alternate screen, print TEXT, exit
// Events: enter (any Enter), submit (Enter with typed or pasted text that is not
// a /model command), model (Enter on "/model X"), model:X (only for X), paste
// (end of a bracketed paste), esc, ctrl-u, up, down, left, right.
// Every key also edits the input line as the CLI does: a paste or typed text is
// added, Ctrl-U clears it, Enter submits and clears it.
// The input box reads "❯" U+00A0 {input}, as the real CLI draws it.
// Rows may hold {input} (the input line, line feeds as spaces), {prompt} (the
// last submitted text) and {model} (the last "/model" family, capitalised;
// "Opus" at start). A state without transitions stays for ever (a CLI that
// never becomes ready, or is busy for ever).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kBuiltinScript =
    R"(# The built-in script: a ready CLI that answers every prompt after 200 ms.
# "banner" and "box" are never entered: the other states include their rows.
start idle
state banner
|
| ▐▛███▛█   Claude Code v2.1.328
|▝▜██████▀  {model} 5.5 · Claude Max
| ▝▝   ▝▝   /home/dev/worker
|
|⚠ Deny rule MultiEdit matches no tool · check for typos
|
state box
|
|────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
|❯ {input}
|────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
state idle
include banner
include box
|  ⏵⏵ bypass permissions on (shift+tab to cycle)
on model switched
on submit busy
state busy
include banner
|❯ {prompt}
|
|✻ Pondering… (1s · ↓ 1 tokens)
include box
|  ⏵⏵ bypass permissions on (shift+tab to cycle) · esc to interrupt
after 200 done
state done
include banner
|❯ {prompt}
|
|● The answer is 42.
|
|✻ Churned for 1s · done 1:50 PM
include box
|  ⏵⏵ bypass permissions on (shift+tab to cycle)
on model switched
on submit busy
state switched
include banner
|❯ /model {prompt}
|  ⎿  Set model to {model} 5.5 and saved as your default for new sessions
include box
|  ⏵⏵ bypass permissions on (shift+tab to cycle)
on model switched
on submit busy
)";

struct State {
  std::vector<std::string> rows;
  std::optional<std::string> raw;
  std::vector<std::pair<std::string, std::string>> on;  // event, next
  std::optional<std::pair<int, std::string>> after;     // ms, next
  std::optional<std::pair<int, std::string>> exit;      // code, text
};

struct Script {
  std::string start;
  std::map<std::string, State> states;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake claude: %s\n", why.c_str());
  std::exit(3);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path find_file(const std::string& name, const fs::path& script_dir) {
  fs::path p(name);
  if (p.is_absolute()) return p;
  if (!script_dir.empty() && fs::exists(script_dir / p)) return script_dir / p;
  return fs::path(FAKE_CLAUDE_SCREENS_DIR) / p;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

Script parse_script(const std::string& text, const fs::path& dir) {
  Script s;
  State* cur = nullptr;
  for (const auto& line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '|') {
      if (!cur) die("row outside a state: " + line);
      cur->rows.push_back(line.substr(1));
      continue;
    }
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "start") {
      in >> s.start;
    } else if (word == "state") {
      std::string name;
      in >> name;
      cur = &s.states[name];
      if (s.start.empty()) s.start = name;
    } else if (!cur) {
      die("directive outside a state: " + line);
    } else if (word == "screen-file") {
      std::string name;
      in >> name;
      for (auto& row : split_lines(read_file(find_file(name, dir)))) cur->rows.push_back(row);
    } else if (word == "include") {
      std::string name;
      in >> name;
      if (!s.states.count(name)) die("include of an unknown state: " + name);
      const auto rows = s.states[name].rows;
      cur->rows.insert(cur->rows.end(), rows.begin(), rows.end());
    } else if (word == "raw-file") {
      std::string name;
      in >> name;
      cur->raw = read_file(find_file(name, dir));
    } else if (word == "on") {
      std::string ev, next;
      in >> ev >> next;
      cur->on.emplace_back(ev, next);
    } else if (word == "after") {
      int ms = 0;
      std::string next;
      in >> ms >> next;
      cur->after.emplace(ms, next);
    } else if (word == "exit") {
      int code = 0;
      in >> code;
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      cur->exit.emplace(code, rest);
    } else {
      die("unknown directive: " + line);
    }
  }
  if (!s.states.count(s.start)) die("no start state");
  return s;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void record_start(const char* path, int argc, char** argv) {
  std::string out = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ',';
    json_string(out, argv[i]);
  }
  out += "],\"cwd\":";
  std::error_code ec;
  json_string(out, fs::current_path(ec).string());
  out += ",\"env\":{";
  bool first = true;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    if (!first) out += ',';
    first = false;
    json_string(out, kv.substr(0, eq));
    out += ':';
    json_string(out, kv.substr(eq + 1));
  }
  out += "}}\n";
  std::ofstream(path, std::ios::binary) << out;
}

void write_all(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{1, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      std::exit(0);  // the terminal is gone
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Fake {
  Script script;
  std::string state;
  Clock::time_point entered;
  std::string input, prompt, model = "Opus";
  const char* input_log = nullptr;

  void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
      s.replace(at, from.size(), to);
    }
  }

  static std::string flat(std::string s) {
    for (auto& c : s) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
  }

  void draw() {
    const State& st = script.states[state];
    if (st.raw) return;
    std::string out = "\x1b[H\x1b[2J";
    for (std::size_t i = 0; i < st.rows.size(); ++i) {
      std::string row = st.rows[i];
      replace_all(row, "{input}", flat(input));
      replace_all(row, "{prompt}", flat(prompt));
      replace_all(row, "{model}", model);
      if (i) out += "\r\n";
      out += row;
    }
    write_all(out);
  }

  void enter(const std::string& name) {
    if (!script.states.count(name)) die("no state " + name);
    state = name;
    entered = Clock::now();
    const State& st = script.states[state];
    if (st.exit) {
      write_all("\x1b[?2004l\x1b[?1049l");
      if (!st.exit->second.empty()) write_all(st.exit->second + "\r\n");
      ::tcdrain(1);
      std::exit(st.exit->first);
    }
    if (st.raw) {
      write_all(*st.raw);
    }
    draw();
  }

  // Goes to the state named for `ev`, if the current one names one.
  bool fire(const std::string& ev) {
    for (const auto& [e, next] : script.states[state].on) {
      if (e == ev) {
        enter(next);
        return true;
      }
    }
    return false;
  }

  void on_enter() {
    std::string line = input;
    input.clear();
    if (line.rfind("/model ", 0) == 0) {
      std::string fam = line.substr(7);
      while (!fam.empty() && fam.back() == ' ') fam.pop_back();
      prompt = fam;
      if (!fam.empty())
        model = std::string(1, static_cast<char>(std::toupper(fam[0]))) + fam.substr(1);
      if (fire("model:" + fam) || fire("model") || fire("enter")) return;
    } else {
      if (!line.empty()) prompt = line;
      if ((!line.empty() && fire("submit")) || fire("enter")) return;
    }
    draw();
  }

  // Handles the typed bytes in `buf` from `i`; returns how many were used
  // (0: an incomplete sequence waits for more bytes).
  std::size_t key(const std::string& buf, std::size_t i, bool more_may_come) {
    const char c = buf[i];
    if (c == '\x1b') {
      if (i + 1 >= buf.size()) {
        if (more_may_come) return 0;
        if (!fire("esc")) draw();
        return 1;
      }
      if (buf[i + 1] != '[') {
        if (!fire("esc")) draw();
        return 1;
      }
      if (buf.compare(i, 6, "\x1b[200~") == 0) {
        auto end = buf.find("\x1b[201~", i + 6);
        if (end == std::string::npos) return 0;
        input += buf.substr(i + 6, end - i - 6);
        if (!fire("paste")) draw();
        return end + 6 - i;
      }
      if (buf.size() - i < 6 && std::string_view("\x1b[200~").substr(0, buf.size() - i) ==
                                    std::string_view(buf).substr(i)) {
        return 0;
      }
      std::size_t j = i + 2;
      while (j < buf.size() && !(buf[j] >= 0x40 && buf[j] <= 0x7e)) ++j;
      if (j >= buf.size()) return more_may_come ? 0 : buf.size() - i;
      static const std::map<char, const char*> arrows = {
          {'A', "up"}, {'B', "down"}, {'C', "right"}, {'D', "left"}};
      if (auto a = arrows.find(buf[j]); a != arrows.end()) fire(a->second);
      return j + 1 - i;
    }
    if (c == '\r' || c == '\n') {
      on_enter();
      return 1;
    }
    if (c == '\x15') {
      input.clear();
      if (!fire("ctrl-u")) draw();
      return 1;
    }
    if (c == '\x03' || c == '\x04') std::exit(0);
    if (c == '\x7f' || c == '\b') {
      if (!input.empty()) input.pop_back();
      draw();
      return 1;
    }
    input += c;
    draw();
    return 1;
  }

  void run() {
    std::string pending;
    char buf[8192];
    for (;;) {
      int timeout = -1;
      const State& st = script.states[state];
      if (st.after) {
        auto due = entered + std::chrono::milliseconds(st.after->first);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      // A lone ESC waits briefly for the rest of a sequence.
      if (!pending.empty()) timeout = timeout < 0 ? 30 : std::min(timeout, 30);
      pollfd p{0, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (!pending.empty()) {
          std::size_t used = 0;
          while (used < pending.size()) used += key(pending, used, false);
          pending.clear();
        }
        if (st.after && Clock::now() >= entered + std::chrono::milliseconds(st.after->first)) {
          enter(st.after->second);
        }
        continue;
      }
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) std::exit(0);  // hang-up
      if (input_log) {
        std::ofstream(input_log, std::ios::binary | std::ios::app).write(buf, n);
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t i = 0;
      while (i < pending.size()) {
        std::size_t used = key(pending, i, true);
        if (used == 0) break;
        i += used;
      }
      pending.erase(0, i);
    }
  }
};

const char* g_hangup_hold = nullptr;

// Only async-signal-safe calls: the handler never returns.
void end_when_released(int) {
  const timespec pause{0, 5'000'000};
  for (int i = 0; i < 2000 && ::access(g_hangup_hold, F_OK) != 0; ++i) ::nanosleep(&pause, nullptr);
  ::_exit(0);
}

}  // namespace

int stream_json_mode() {
  std::string input;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (const char* log = std::getenv("FAKE_CLAUDE_INPUT_LOG"))
    std::ofstream(log, std::ios::binary | std::ios::app) << input;
  const char* out = std::getenv("FAKE_CLAUDE_STREAM_JSON");
  write_all(read_file(out ? fs::path(out)
                          : fs::path(FAKE_CLAUDE_SCREENS_DIR) / "stream-json-text.jsonl"));
  if (const char* hang = std::getenv("FAKE_CLAUDE_HANG"); hang && std::string(hang) == "1") {
    for (;;) ::pause();
  }
  const char* code = std::getenv("FAKE_CLAUDE_EXIT");
  return code ? std::atoi(code) : 0;
}

int main(int argc, char** argv) {
  if (const char* rec = std::getenv("FAKE_CLAUDE_RECORD")) record_start(rec, argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--output-format" &&
        std::string_view(argv[i + 1]) == "stream-json")
      return stream_json_mode();
  }

  if ((g_hangup_hold = std::getenv("FAKE_CLAUDE_HANGUP_HOLD"))) {
    struct sigaction sa {};
    sa.sa_handler = end_when_released;
    ::sigaction(SIGHUP, &sa, nullptr);
  }

  termios t{};
  if (::tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
  }

  Fake fake;
  fake.input_log = std::getenv("FAKE_CLAUDE_INPUT_LOG");
  std::string script_path;
  if (const char* s = std::getenv("FAKE_CLAUDE_SCRIPT")) script_path = s;
  if (argc > 1 && std::strncmp(argv[1], "--fake-script=", 14) == 0) script_path = argv[1] + 14;
  if (const char* replay = std::getenv("FAKE_CLAUDE_REPLAY")) {
    fake.script.start = "replay";
    fake.script.states["replay"].raw = read_file(replay);
  } else if (!script_path.empty()) {
    fake.script = parse_script(read_file(script_path), fs::path(script_path).parent_path());
  } else {
    fake.script = parse_script(kBuiltinScript, {});
  }
  write_all("\x1b[?1049h\x1b[?2004h");
  fake.enter(fake.script.start);
  fake.run();
}
