// The "--mcp" mode as the CLI sees it: the built executable over pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "mcp_process.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built executable's "--mcp" mode through McpProcess: each test writes JSON-RPC lines to
// its standard input, usually closes it, then compares standard output, standard error and the
// requests a MockUpstream captured as the daemon's relay endpoint. The string builders below
// produce the exact lines expected, byte for byte, and normalise_ids replaces generated tool-call
// ids so those lines can be fixed text. prepare puts a tools file and the mode's environment under
// one temporary HOME. The kCases table covers parsing and answering single lines, and the separate
// tests cover id uniqueness, reply ordering against the daemon, proxy variables, relay failures, a
// closed output, tools-file watching and the private log file.
constexpr const char* kSession = "sess-0123456789";
// Every relayed tools/call must arrive here as a JSON POST; relay_bodies fails the test on any
// other request.
constexpr const char* kStagePath = "/v1/internal/tool_call";

// Expected result of every initialize, whatever protocolVersion the request asks for: the first
// table case sends "2024-11-05" and still expects this text.
const std::string kInit =
    R"({"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2025-06-18",)"
    R"("serverInfo":{"name":"bw","version":"1.1.0"}})";
// Schema a listed tool gets when its tools-file entry has none, as for "t" in the first table
// case.
const std::string kDefaultSchema = R"({"properties":{},"type":"object"})";
// Written whenever the tools file's bytes change; tests count its occurrences in standard output.
const std::string kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// Generated ids are "toolu_" plus 24 lowercase hex digits; turning each into "toolu_ID" lets both
// the deferred reply text and the relay body's tool_use_id compare as fixed strings.
std::string normalise_ids(const std::string& s) {
  static const std::regex id("toolu_[0-9a-f]{24}");
  return std::regex_replace(s, id, "toolu_ID");
}

// Output is compared byte for byte, so member order here must match the mode's. An empty id leaves
// the "id" member out, which is how replies to a null id are expected ("ids_and_notifications"
// expects reply("", kInit) for id null).
std::string reply(const std::string& id, const std::string& result) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + id + ",";
  return out + R"("result":)" + result + "}";
}

// The ping that follows the answer to the n-th listing.
std::string listed_ping(int n) {
  // For n = 1 this gives {"id":"bw-listed-1-1",...}. The table tests close input without answering
  // it, so no "-2" ping ever follows.
  return R"({"id":"bw-listed-)" + std::to_string(n) + R"(-1","jsonrpc":"2.0","method":"ping"})";
}

// Same id rule as reply; the message is pasted in unescaped, so it must hold no quote or
// backslash.
std::string error_reply(const std::string& id, int code, const std::string& message) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + id + ",";
  return out + R"("error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("}})";
}

// All three arguments are JSON text, not plain strings: callers pass R"("t")" for a string and
// "null" for a JSON null. Members come out sorted by key.
std::string tool(const std::string& name, const std::string& description,
                 const std::string& schema) {
  return R"({"description":)" + description + R"(,"inputSchema":)" + schema + R"(,"name":)" + name +
         "}";
}

// The reply text only matches after normalise_ids, since the real text carries the generated id.
std::string deferred(const std::string& id) {
  return reply(id,
               R"({"content":[{"text":"[host-deferred tool_use staged · id=toolu_ID] The relay )"
               R"(has captured this call and will return it to the host application. Please end )"
               R"(your turn now; the host will provide the actual tool_result in the next user )"
               R"(message.","type":"text"}]})");
}

// The input is JSON text as the mode forwards it; the listed-call case shows keys re-sorted,
// {"b":[1,2],"a":"x"} becoming {"a":"x","b":[1,2]}, and a call with no arguments relayed as {}.
std::string relayed(const std::string& input, const std::string& name = "get") {
  return R"({"input":)" + input + R"(,"name":")" + name + R"(","session_id":")" + kSession +
         R"(","tool_use_id":"toolu_ID"})";
}

// Example: req("1", "tools/list") gives {"jsonrpc":"2.0","id":1,"method":"tools/list"}. An empty
// id makes a notification with no "id"; empty params omits "params".
std::string req(const std::string& id, const std::string& method, const std::string& params = "") {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + id + ",";
  out += R"("method":")" + method + R"(")";
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}

// Truncates and rewrites, so writing the same bytes again is still a write the watchers can see;
// the change-notification test relies on that producing no notification.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Yields an empty string when the file cannot be opened, which the digest poll treats as not yet
// written.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A nullopt value stands for a variable the mode must not have, as the missing-session and
// unset-tools-file cases show.
struct McpEnv {
  std::map<std::string, std::optional<std::string>> env;
  fs::path tools;
};

// A tools file (or none), a capture server for the relay and the mode's
// environment, all under one temporary HOME.
McpEnv prepare(const TempDir& home, const MockUpstream& daemon,
               const std::optional<std::string>& tools_text) {
  McpEnv r;
  // The name is fixed whatever the session id; only BW_TOOLS_FILE tells the mode where it is.
  r.tools = home.path() / "tools-sess-012.json";
  if (tools_text) write_file(r.tools, *tools_text);
  r.env = {{"BW_SESSION_ID", kSession},
           {"BW_DAEMON_URL", daemon.url()},
           {"BW_TOOLS_FILE", tools_text ? std::optional(r.tools.string()) : std::nullopt}};
  return r;
}

// Bodies come back in arrival order with ids normalised; each request is also checked to be a JSON
// POST to kStagePath.
std::vector<std::string> relay_bodies(const MockUpstream& daemon) {
  std::vector<std::string> out;
  for (const auto& r : daemon.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kStagePath);
    const std::string* ct = r.header("content-type");
    EXPECT_TRUE(ct && *ct == "application/json");
    out.push_back(normalise_ids(r.body));
  }
  return out;
}

struct ExeCase {
  const char* name;
  std::string input;
  // Every line of standard output, in order; a missing or extra line fails the case.
  std::vector<std::string> replies;  // standard output, tool-call ids normalised
  int exit_code = 0;
  std::vector<std::string> relayed = {};
  std::vector<std::string> stderr_has = {};
  // When set, the whole of standard error must equal this, not just contain it.
  std::optional<std::string> stderr_exact = std::nullopt;
  // Defaults to one tool "t"; nullopt leaves BW_TOOLS_FILE unset.
  std::optional<std::string> tools = R"([{"name":"t"}])";
  bool session = true;
  // Counted against standard error's "[bw-mcp-host] ← " prefix; bad_json likewise against "bad
  // json: ".
  std::optional<std::size_t> logged_requests = std::nullopt;  // "←" lines
  std::optional<std::size_t> bad_json = std::nullopt;
};

// An initialize whose string id is 500 "é", two bytes each in UTF-8, so the line runs far past 400
// characters.
std::string long_id_line() {
  return R"({"jsonrpc":"2.0","method":"initialize","id":")" + [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "é";
    return s;
  }() + R"("})";
}

// The first 400 characters of long_id_line(): the ASCII head, then "é"s.
std::string long_id_line_logged() {
  // The loop starts at the ASCII head's length, so it appends exactly enough "é" to make 400
  // characters; the log cut is counted in characters and never splits an "é".
  std::string s = R"({"jsonrpc":"2.0","method":"initialize","id":")";
  for (std::size_t i = s.size(); i < 400; ++i) s += "é";
  return s;
}

// In the first case the tools file's surrounding spaces are ignored, the entry 5 becomes a tool
// with empty name and description and the default schema, and explicit nulls pass through as null.
// Object ids are echoed with sorted keys, all ten bad lines are logged but nine count as bad json,
// notifications/initialized gets no reply while notifications/cancelled gets an error without id,
// trailing text after the tools array yields an empty list that is still pinged, and an unset
// tools file yields no ping.
const std::vector<ExeCase> kCases = {
    {.name = "initialize_twice_and_list_before_initialize",
     .input = req("1", "tools/list") + "\n" +
              req("2", "initialize", R"({"protocolVersion":"2024-11-05"})") + "\n" +
              req("2", "initialize") + "\n",
     .replies = {reply("1", R"({"tools":[)" + tool(R"("t")", R"("")", kDefaultSchema) + "," +
                                tool(R"("u")", R"("d")", R"({"required":["x"],"type":"object"})") +
                                "," + tool(R"("")", R"("")", kDefaultSchema) + "," +
                                tool("null", "null", "null") + "]}"),
                 listed_ping(1), reply("2", kInit), reply("2", kInit)},
     .tools = R"( [{"name":"t"},{"name":"u","description":"d","input_schema":)"
              R"({"type":"object","required":["x"]}},5,)"
              R"({"name":null,"description":null,"input_schema":null}] )"},
    {.name = "blank_lines_crlf_and_an_unterminated_last_line",
     .input = "\n \t \n\r\n\xC2\xA0\n" + req(R"("a")", "initialize") + "\r\n" +
              req(R"({"z":1,"a":2})", "initialize"),
     .replies = {reply(R"("a")", kInit), reply(R"({"a":2,"z":1})", kInit)},
     .logged_requests = 2},
    {.name = "lines_that_are_not_requests_get_no_reply",
     .input = "{oops\n"
              R"({"jsonrpc":2,"id":1,"method":"initialize"})"
              "\n"
              R"({"jsonrpc":"2.0","id":2})"
              "\n"
              R"({"jsonrpc":"2.0","id":3,"method":"initialize","method":"tools/list"})"
              "\n"
              R"({"jsonrpc":"2.0","id":4,"method":"initialize"} extra)"
              "\n"
              "42\n"
              "\"initialize\"\n"
              R"(["2.0",5])"
              "\n"
              R"(["2.0",6,"initialize",null,"x"])"
              "\n" +
              req("9", "initialize") + "\n",
     .replies = {reply("9", kInit)},
     .stderr_has = {"missing field `method`", "duplicate field `method`"},
     .logged_requests = 10,
     .bad_json = 9},
    {.name = "array_form",
     .input = R"(["2.0",7,"initialize"])"
              "\n"
              R"(["2.0",null,"tools/list",{"cursor":"c"}])"
              "\n",
     .replies = {reply("7", kInit),
                 reply("", R"({"tools":[)" + tool(R"("t")", R"("")", kDefaultSchema) + "]}"),
                 listed_ping(1)}},
    {.name = "ids_and_notifications",
     .input = req("null", "initialize") + "\n" + req("", "notifications/initialized") + "\n" +
              req("", "notifications/cancelled", "{}") + "\n" + req(R"("x")", "resources/list") +
              "\n" + req("1.5", "ping") + "\n",
     .replies = {reply("", kInit),
                 error_reply("", -32601, "Method not found: notifications/cancelled"),
                 error_reply(R"("x")", -32601, "Method not found: resources/list"),
                 error_reply("1.5", -32601, "Method not found: ping")}},
    {.name = "tool_call_without_a_usable_name",
     .input = req("1", "tools/call", R"({"name":""})") + "\n" +
              req("2", "tools/call", R"({"name":5})") + "\n" +
              req("3", "tools/call", R"({"arguments":{}})") + "\n" +
              req("4", "tools/call", R"("get")") + "\n" + req("5", "tools/call") + "\n",
     .replies = {error_reply("1", -32602, "missing tool name"),
                 error_reply("2", -32602, "missing tool name"),
                 error_reply("3", -32602, "missing tool name"),
                 error_reply("4", -32602, "missing tool name"),
                 error_reply("5", -32602, "missing tool name")},
     .relayed = {}},
    {.name = "listed_tool_calls_are_relayed_unchanged_others_refused",
     .input = req("1", "tools/call", R"({"name":"get","arguments":{"b":[1,2],"a":"x"}})") + "\n" +
              req("2", "tools/call", R"({"name":"get"})") + "\n" +
              req("3", "tools/call", R"({"name":"not-in-file","arguments":null})") + "\n",
     .replies = {deferred("1"), deferred("2"),
                 reply("3",
                       R"({"content":[{"text":"The tool not-in-file is not available in )"
                       R"(this turn. Do not call it again; go on without it.","type":"text"}],)"
                       R"("isError":true})")},
     .relayed = {relayed(R"({"a":"x","b":[1,2]})"), relayed("{}")},
     .stderr_has = {"[bw-mcp-host] refused not-in-file: not in the tools file\n"},
     .tools = R"([{"name":"t"},{"name":"get"}])"},
    {.name = "tools_file_with_text_after_the_array",
     .input = req("1", "tools/list") + "\n",
     .replies = {reply("1", R"({"tools":[]})"), listed_ping(1)},
     .tools = R"([{"name":"t"}] [])"},
    {.name = "tools_file_unset",
     .input = req("1", "tools/list") + "\n",
     .replies = {reply("1", R"({"tools":[]})")},
     .stderr_has = {"[bw-mcp-host] started, session=sess-0123456789, tools_file=\n",
                    "[bw-mcp-host] fs watcher self-test failed — falling back to 50ms polling\n"},
     .tools = std::nullopt},
    {.name = "input_closed_at_once", .input = "", .replies = {}},
    {.name = "invalid_utf8_ends_the_mode",
     .input = req("1", "initialize") + "\n\xff\xfe\n" + req("2", "initialize") + "\n",
     .replies = {reply("1", kInit)},
     .exit_code = 1,
     .stderr_has = {"MCP server error: stream did not contain valid UTF-8\n"}},
    {.name = "missing_session_id",
     .input = req("1", "initialize") + "\n",
     .replies = {},
     .exit_code = 2,
     .stderr_exact = "--mcp requires BW_SESSION_ID env\n",
     .session = false},
    {.name = "long_line_is_answered_whole_and_logged_cut",
     .input = long_id_line() + "\n",
     .replies = {reply(R"(")" +
                           [] {
                             // The expected id is all 500 "é": the reply keeps the whole line even
                             // though the log shows only its first 400 characters.
                             std::string s;
                             for (int i = 0; i < 500; ++i) s += "é";
                             return s;
                           }() +
                           R"(")",
                       kInit)},
     .stderr_has = {"[bw-mcp-host] ← " + long_id_line_logged() + "\n"}},
};

// Prints only the name, so a failure report does not dump the whole case.
void PrintTo(const ExeCase& c, std::ostream* os) {
  *os << c.name;
}

class McpExeTable : public ::testing::TestWithParam<ExeCase> {};

TEST_P(McpExeTable, AnswersAsExpected) {
  const ExeCase& c = GetParam();
  TempDir home;
  MockUpstream daemon;
  // Any relayed call is accepted at once with 200, so relay outcomes in the table depend only on
  // the input.
  daemon.on("POST", kStagePath, MockResponse::json(200, R"({"ok":true})"));
  McpEnv run = prepare(home, daemon, c.tools);
  // Applied after prepare so the mode starts with no BW_SESSION_ID at all; the case then expects
  // exit code 2.
  if (!c.session) run.env["BW_SESSION_ID"] = std::nullopt;

  McpProcess mcp(home, run.env);
  mcp.write(c.input);
  // Closing input after writing it all lets the mode read to end of input and exit by itself.
  mcp.close_stdin();
  // Standard error is attached to a wrong exit code, since it usually says why.
  EXPECT_EQ(mcp.wait_exit(), c.exit_code) << mcp.err();

  std::vector<std::string> lines;
  for (const auto& l : mcp.out_lines()) lines.push_back(normalise_ids(l));
  EXPECT_EQ(lines, c.replies);
  // Also asserts the shape of each captured request, so an empty expectation still fails on a
  // stray relay.
  EXPECT_EQ(relay_bodies(daemon), c.relayed);

  const std::string err = mcp.err();
  for (const auto& s : c.stderr_has) {
    EXPECT_NE(err.find(s), std::string::npos) << s;
  }
  if (c.stderr_exact) {
    EXPECT_EQ(err, *c.stderr_exact);
  }
  // Only checked where a case sets it; other cases ignore how many lines were logged.
  if (c.logged_requests) {
    EXPECT_EQ(count_of(err, "[bw-mcp-host] ← "), *c.logged_requests);
  }
  if (c.bad_json) {
    EXPECT_EQ(count_of(err, "[bw-mcp-host] bad json: "), *c.bad_json);
  }
}

// Case names become test names, so they must stay valid identifiers, hence the underscores.
INSTANTIATE_TEST_SUITE_P(Lines, McpExeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A parse failure records a test failure but returns an empty Json so the caller can go on.
Json parse_line(const std::string& line) {
  auto v = parse_json(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : Json();
}

// Takes the text of the first content item of "result"; an error reply, an empty content array or
// a missing text all give "".
std::string reply_text(const Json& reply) {
  const Json* result = json_member(reply, "result");
  if (!result) return {};
  const Json* content = json_member(*result, "content");
  if (!content || !content->is_array() || content->empty()) return {};
  const std::string* text = json_string((*content)[0], "text");
  return text ? *text : std::string();
}

TEST(McpExe, EachToolCallGetsItsOwnIdAndTheDaemonGetsTheSame) {
  TempDir home;
  MockUpstream daemon;
  daemon.on("POST", kStagePath, MockResponse::json(200, R"({"ok":true})"));
  McpEnv run = prepare(home, daemon, R"([{"name":"a"},{"name":"b"}])");
  McpProcess mcp(home, run.env);
  mcp.write(req("1", "tools/call", R"({"name":"a"})") + "\n" +
            req("2", "tools/call", R"({"name":"b"})") + "\n");
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait_exit(), 0);
  auto lines = mcp.out_lines();
  auto bodies = daemon.requests();
  // Exactly two replies and two relayed calls, so the pairing by index below lines them up.
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(bodies.size(), 2u);
  // Captures the id from the "id=...]" part of the deferred reply text.
  static const std::regex id_re("id=(toolu_[0-9a-f]{24})\\]");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 2; ++i) {
    std::smatch m;
    std::string text = reply_text(parse_line(lines[i]));
    ASSERT_TRUE(std::regex_search(text, m, id_re)) << text;
    ids.push_back(m[1]);
    Json body = parse_line(bodies[i].body);
    // The i-th reply is paired with the i-th relayed call, which holds because the calls are
    // relayed in the order they were sent.
    EXPECT_EQ(body["tool_use_id"], ids.back());
  }
  EXPECT_NE(ids[0], ids[1]);
}

// The CLI is told a call was captured only once the daemon has taken it.
TEST(McpExe, ToolCallIsAnsweredAfterTheDaemonHasTakenIt) {
  TempDir home;
  MockUpstream daemon;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler blocks until release, so the mode's POST stays waiting for an answer.
  daemon.on("POST", kStagePath, [released](const MockRequest&) {
    released.wait();
    return MockResponse::json(200, R"({"ok":true})");
  });
  McpEnv run = prepare(home, daemon, R"([{"name":"get"}])");
  McpProcess mcp(home, run.env);
  mcp.write(req("1", "tools/call", R"({"name":"get"})") + "\n");
  // Waits until the daemon has the whole request, not just a connection.
  ASSERT_TRUE(daemon.wait_until([](const auto& r) { return !r.empty() && r[0].complete; }));
  // Nothing may be answered while the daemon has not replied.
  EXPECT_EQ(mcp.out(), "");
  release.set_value();
  // Waits for a complete line, not a partial write.
  ASSERT_TRUE(mcp.wait_stdout([](const std::string& s) { return !s.empty() && s.back() == '\n'; }));
  EXPECT_EQ(normalise_ids(mcp.out()), deferred("1") + "\n");
  // Input is closed only now, so the reply above could not have come from the mode shutting down.
  mcp.close_stdin();
  EXPECT_EQ(mcp.wait_exit(), 0);
}

// The CLI passes its whole environment on, proxies included; the daemon is
// on this machine's loopback and must be reached directly.
TEST(McpExe, ProxyVariablesDoNotDivertTheRelay) {
  TempDir home;
  std::string dead;
  {
    // The mock is destroyed at the end of the block, leaving its port free, so proxies pointing
    // there cannot answer.
    MockUpstream gone;  // a port that was just free: nothing listens there now
    dead = gone.url();
  }
  MockUpstream daemon;
  daemon.on("POST", kStagePath, MockResponse::json(200, R"({"ok":true})"));
  const std::string direct = daemon.url();
  const std::string by_name = "http://localhost" + direct.substr(direct.rfind(':'));
  const McpEnv run = prepare(home, daemon, R"([{"name":"get"}])");
  for (const std::string& url : {direct, by_name}) {
    SCOPED_TRACE(url);
    McpProcess mcp(home, {{"BW_SESSION_ID", kSession},
                          {"BW_DAEMON_URL", url},
                          {"BW_TOOLS_FILE", run.tools.string()},
                          {"http_proxy", dead},
                          {"HTTP_PROXY", dead},
                          {"all_proxy", dead},
                          {"ALL_PROXY", dead},
                          {"no_proxy", "example.invalid"}});
    mcp.write(req("1", "tools/call", R"({"name":"get"})") + "\n");
    mcp.close_stdin();
    ASSERT_EQ(mcp.wait_exit(), 0);
    std::vector<std::string> lines;
    for (const auto& l : mcp.out_lines()) lines.push_back(normalise_ids(l));
    EXPECT_EQ(lines, std::vector<std::string>{deferred("1")}) << mcp.err();
  }
  // One identical relay per run, two in all, each reaching this daemon directly.
  EXPECT_EQ(relay_bodies(daemon), std::vector<std::string>(2, relayed("{}")));
}

struct RelayFailure {
  const char* name;
  // The reason must appear in the text the CLI is given.
  std::optional<MockResponse> answer;  // nullopt: nothing listens
  std::string reason;
};

void PrintTo(const RelayFailure& c, std::ostream* os) {
  *os << c.name;
}

class McpRelayFailure : public ::testing::TestWithParam<RelayFailure> {};

TEST_P(McpRelayFailure, CallIsReportedAsNotHandedOver) {
  const RelayFailure& c = GetParam();
  TempDir home;
  std::string url;
  std::optional<MockUpstream> daemon;
  {
    MockUpstream gone;  // a port that was just free: nothing listens there now
    url = gone.url();
  }
  if (c.answer) {
    daemon.emplace();
    daemon->on("POST", kStagePath, *c.answer);
    url = daemon->url();
  }
  const fs::path tools = home.path() / "tools.json";
  write_file(tools, R"([{"name":"get"}])");
  McpProcess mcp(
      home,
      {{"BW_SESSION_ID", kSession}, {"BW_DAEMON_URL", url}, {"BW_TOOLS_FILE", tools.string()}});
  mcp.write(req("1", "tools/call", R"({"name":"get"})") + "\n");
  mcp.close_stdin();
  // A failed hand-over is an error reply to that call, not an exit: the mode still ends cleanly at
  // end of input.
  ASSERT_EQ(mcp.wait_exit(), 0);
  auto lines = mcp.out_lines();
  ASSERT_EQ(lines.size(), 1u);
  Json r = parse_line(lines[0]);
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["isError"], true);
  std::string text = reply_text(r);
  EXPECT_NE(text.find("could not hand this call over"), std::string::npos) << text;
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  // The staged wording must be absent, so the CLI is never told the call was captured.
  EXPECT_EQ(text.find("tool_use staged"), std::string::npos) << text;
  EXPECT_NE(mcp.err().find("[bw-mcp-host] relay failed for toolu_"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, McpRelayFailure,
    ::testing::Values(
        RelayFailure{"refused_by_the_daemon",
                     MockResponse::json(400, R"({"error":"missing session_id or name"})"),
                     "400 Bad Request: missing session_id or name"},
        RelayFailure{"daemon_error", MockResponse::text(503, "busy", "text/plain"), "503"},
        RelayFailure{"nothing_listens", std::nullopt, "daemon not reached"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpExe, ClosedOutputEndsTheModeWithAnError) {
  TempDir home;
  MockUpstream daemon;
  McpEnv run = prepare(home, daemon, std::nullopt);
  // Standard output is not read and is closed before any request, so the first reply's write fails
  // and the mode must exit with 1.
  McpProcess mcp(home, run.env, /*read_stdout=*/false);
  mcp.close_stdout();
  mcp.write(req("1", "initialize") + "\n");
  EXPECT_EQ(mcp.wait_exit(), 1);
  EXPECT_NE(mcp.err().find("MCP server error: "), std::string::npos) << mcp.err();
}

// Waits until the request loop runs: by then the watchers hold their first
// copy of the tools file, so a later write counts as a change.
void wait_serving(McpProcess& mcp) {
  // The reply to the "ready" initialize can come only from the request loop, so seeing it means
  // serving has begun.
  mcp.write(req(R"("ready")", "initialize") + "\n");
  ASSERT_TRUE(mcp.wait_stdout([](const std::string& s) { return s.find(R"("ready")") != s.npos; }));
}

TEST(McpExe, ChangedToolsFileNotifiesOnceAndIdenticalBytesNever) {
  TempDir home;
  MockUpstream daemon;
  // "[]" is 2 bytes, the "2" in the expected first change log line.
  McpEnv run = prepare(home, daemon, "[]");
  // The start-up check must leave the daemon's file alone.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, run.tools.c_str(), old_times, 0), 0);

  McpProcess mcp(home, run.env);
  ASSERT_TRUE(mcp.wait_stderr_has("fs watcher healthy — using OS-native notifications"));
  struct stat st {};
  ASSERT_EQ(::stat(run.tools.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(read_file(run.tools), "[]");
  wait_serving(mcp);

  auto notifications = [&](std::size_t n) {
    return mcp.wait_stdout([&](const std::string& s) { return count_of(s, kListChanged) >= n; });
  };
  // 18 bytes, giving the "2 → 18 bytes" log line.
  write_file(run.tools, R"([{"name":"alpha"}])");
  ASSERT_TRUE(notifications(1));
  // A changed file alone writes no digest; only an acknowledged listing does.
  EXPECT_FALSE(fs::exists(run.tools.string() + ".listed"));
  mcp.write(req("1", "tools/list") + "\n");
  ASSERT_TRUE(mcp.wait_stdout([](const std::string& s) { return s.find("alpha") != s.npos; }));
  // Beside the file: the digest of the bytes the listing answered from, once
  // the CLI has answered the two pings that follow the answer.
  const std::string listed = run.tools.string() + ".listed";
  auto pinged = [&](std::string_view line) {
    return mcp.wait_stdout([&](const std::string& s) { return s.find(line) != s.npos; });
  };
  ASSERT_TRUE(pinged(R"({"id":"bw-listed-1-1","jsonrpc":"2.0","method":"ping"})"));
  EXPECT_FALSE(fs::exists(listed));
  mcp.write(R"({"result":{},"jsonrpc":"2.0","id":"bw-listed-1-1"})"
            "\n");
  ASSERT_TRUE(pinged(R"({"id":"bw-listed-1-2","jsonrpc":"2.0","method":"ping"})"));
  EXPECT_FALSE(fs::exists(listed));
  mcp.write(R"({"result":{},"jsonrpc":"2.0","id":"bw-listed-1-2"})"
            "\n");
  // Polls every 5ms for up to 10s, since the digest is written after the second reply is read, not
  // before this line runs.
  auto digest_written = [&] {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (read_file(listed) == sha256_hex(R"([{"name":"alpha"}])")) return true;
    return false;
  };
  EXPECT_TRUE(digest_written());

  // The identical rewrite must not notify; the following 14-byte write must, so exactly two
  // notifications exist in all.
  write_file(run.tools, R"([{"name":"alpha"}])");  // same bytes
  write_file(run.tools, R"([{"name":"b"}])");
  ASSERT_TRUE(notifications(2));
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait_exit(), 0);

  const std::string out = mcp.out();
  EXPECT_EQ(count_of(out, kListChanged), 2u) << out;
  // Each notification sits on its own line.
  EXPECT_EQ(count_of(out, kListChanged + "\n"), 2u) << out;
  const std::string err = mcp.err();
  // Only two change lines: the rewrite with the same 18 bytes logged nothing.
  EXPECT_EQ(count_of(err, "tools file changed"), 2u) << err;
  EXPECT_NE(err.find("[bw-mcp-host] tools file changed (2 → 18 bytes) — notifying list_changed"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("tools file changed (18 → 14 bytes)"), std::string::npos) << err;
}

TEST(McpExe, MissingToolsFileFallsBackToPolling) {
  TempDir home;
  MockUpstream daemon;
  McpEnv run = prepare(home, daemon, std::nullopt);
  // Points at a path that does not exist yet, which makes the self-test fail and polling take
  // over.
  run.env["BW_TOOLS_FILE"] = run.tools.string();
  McpProcess mcp(home, run.env);
  ASSERT_TRUE(mcp.wait_stderr_has("fs watcher self-test failed — falling back to 50ms polling"));
  EXPECT_FALSE(fs::exists(run.tools));
  wait_serving(mcp);

  write_file(run.tools, R"([{"name":"late"}])");
  ASSERT_TRUE(mcp.wait_stdout([](const std::string& s) { return s.find(kListChanged) != s.npos; }));
  mcp.write(req("1", "tools/list") + "\n");
  ASSERT_TRUE(mcp.wait_stdout([](const std::string& s) { return s.find("late") != s.npos; }));
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait_exit(), 0);
  // The late file is 17 bytes and counts as a change from nothing.
  EXPECT_NE(mcp.err().find("tools file changed (0 → 17 bytes)"), std::string::npos) << mcp.err();
}

struct LogFileCase {
  const char* name;
  std::string session_id;
  std::string file_name;
};

void PrintTo(const LogFileCase& c, std::ostream* os) {
  *os << c.name;
}

class McpLogFile : public ::testing::TestWithParam<LogFileCase> {};

TEST_P(McpLogFile, IsPrivateTimestampedAndNamedAfterTheSession) {
  const LogFileCase& c = GetParam();
  TempDir home;
  // No tools file is set, so the log holds the polling fallback line besides start-up and the one
  // request and reply.
  McpProcess mcp(home, {{"BW_SESSION_ID", c.session_id}, {"BW_DAEMON_URL", "http://127.0.0.1:9"}});
  mcp.write(req("1", "initialize") + "\n");
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait_exit(), 0);

  // The log lives under HOME, and both directories on the way must be private to the owner.
  const fs::path dir = home.path() / ".brackwater" / "mcp-state";
  const fs::path file = dir / c.file_name;
  ASSERT_TRUE(fs::exists(file)) << file;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home.path() / ".brackwater").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every line of standard error is in the file, behind a timestamp.
  const std::string log = read_file(file);
  const std::string err = mcp.err();
  // Each log line is 13 digits, a space, then the message.
  static const std::regex stamped("^\\d{13} (.*)$");
  std::size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    // The message must appear in standard error as a complete line.
    EXPECT_NE(err.find(m[1].str() + "\n"), std::string::npos) << line;
  }
  // Exactly four lines in the log: start-up, the polling fallback, the request received and the
  // reply sent.
  EXPECT_EQ(n, 4u) << log;  // started, polling fallback, ←, →
  EXPECT_EQ(mcp.out_lines(), std::vector<std::string>{reply("1", kInit)});
}

// The uuid case expects only "0f1e2d3c" in the file name, while "abc" and the empty id are used
// whole, the empty one giving "mcp-.log".
INSTANTIATE_TEST_SUITE_P(Names, McpLogFile,
                         ::testing::Values(LogFileCase{"uuid",
                                                       "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                                                       "mcp-0f1e2d3c.log"},
                                           LogFileCase{"short", "abc", "mcp-abc.log"},
                                           LogFileCase{"empty", "", "mcp-.log"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wm::test
