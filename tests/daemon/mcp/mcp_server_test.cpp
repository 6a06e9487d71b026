/*
 * Tests the MCP host's pieces in isolation. They cover parsing request lines in object and
 * positional-array form, response serialization, the shape of generated tool-call ids, and how
 * `handle_request` relays or refuses "tools/call". `LineReader` is driven through a real pipe at
 * several buffer sizes to check line framing and UTF-8 checking. Table-driven cases use gtest
 * parameters, and each case's `name` becomes the test name.
 */
#include "daemon/mcp/mcp_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/mcp/mcp_io.hpp"
#include "support/temp_dir.hpp"

namespace wm::mcp {
namespace {

// A case with `method` set to nullopt expects a parse failure whose message contains `error_has`.
// Otherwise the parsed id and params are compared by their dumped JSON text.
struct ParseCase {
  const char* name;
  std::string line;
  // Expected on success: method, id (dumped, "" for none), params (dumped).
  std::optional<std::string> method;
  std::string id = "";
  std::string params = "null";
  std::string error_has = "";
};

// gtest prints a failing parameter through this overload, so a failure names the case instead of
// dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseRequest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequest, ReadsTheRecordOrNamesTheProblem) {
  const ParseCase& c = GetParam();
  auto r = parse_request(c.line);
  if (!c.method) {
    // The streamed `r->method` is evaluated only when the assertion fails, that is, only when `r`
    // holds a value.
    ASSERT_FALSE(r.has_value()) << r->method;
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->method, *c.method);
  // An absent id is compared as "", so the "null_id_is_none" case checks that a JSON null id is
  // read as no id at all.
  EXPECT_EQ(r->id ? dump_json(*r->id) : "", c.id);
  // Absent params dump as "null", which is the field's default.
  EXPECT_EQ(dump_json(r->params), c.params);
}

// Array form is positional as [jsonrpc, id, method] with an optional fourth params entry, so
// lengths 2 and 5 fail. Surrounding spaces are accepted. A duplicated top-level member fails while
// nested duplicates keep the last value ({"a":2}). 200 nested arrays exceed the parser's depth
// limit.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRequest,
    ::testing::Values(
        ParseCase{"object", R"( {"jsonrpc":"2.0","id":3,"method":"m","params":{"a":1}} )", "m", "3",
                  R"({"a":1})"},
        ParseCase{"other_members_skipped", R"({"method":"m","extra":[1],"jsonrpc":"x"})", "m"},
        ParseCase{"null_id_is_none", R"({"id":null,"method":"m"})", "m"},
        ParseCase{"nested_duplicates_are_fine", R"({"method":"m","params":{"a":1,"a":2}})", "m", "",
                  R"({"a":2})"},
        ParseCase{"array_of_three", R"(["2.0","k","m"])", "m", R"("k")"},
        ParseCase{"array_of_four", R"(["2.0",null,"m",[1]])", "m", "", "[1]"},
        ParseCase{"duplicate_member", R"({"id":1,"id":2,"method":"m"})", std::nullopt, "", "",
                  "duplicate field `id`"},
        ParseCase{"missing_method", R"({"jsonrpc":"2.0","id":1})", std::nullopt, "", "",
                  "missing field `method`"},
        ParseCase{"method_not_text", R"({"method":7})", std::nullopt, "", "", "method"},
        ParseCase{"jsonrpc_null", R"({"jsonrpc":null,"method":"m"})", std::nullopt, "", "",
                  "jsonrpc"},
        ParseCase{"array_too_short", R"(["2.0",1])", std::nullopt, "", "", "invalid length 2"},
        ParseCase{"array_too_long", R"(["2.0",1,"m",null,5])", std::nullopt, "", "",
                  "invalid length 5"},
        ParseCase{"text_after_value", R"({"method":"m"}{})", std::nullopt, "", "", "line 1"},
        ParseCase{"a_number", "12", std::nullopt, "", "", "expected struct JsonRpcRequest"},
        ParseCase{"too_deep", std::string(200, '[') + std::string(200, ']'), std::nullopt, "", "",
                  "nesting too deep"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DumpResponse, WritesMembersInRecordOrderAndObjectKeysSorted) {
  JsonRpcResponse ok{Json::parse(R"({"b":1,"a":2})"), Json::parse(R"({"z":[],"y":"·"})"),
                     std::nullopt};
  // Members come out in the order jsonrpc, id, result. Keys inside the id and result objects are
  // sorted ("a" before "b"), and the non-ASCII character is written as is.
  EXPECT_EQ(dump_response(ok), R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"result":{"y":"·","z":[]}})");
  // Both id and result are nullopt here, so the output holds only "jsonrpc" and "error".
  JsonRpcResponse err{std::nullopt, std::nullopt, JsonRpcError{-32601, "Method not found: \"x\""}};
  EXPECT_EQ(dump_response(err),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: \"x\""}})");
}

TEST(ToolCallId, IsToolPrefixAndTwentyFourLowercaseHexDigits) {
  std::string a = new_tool_call_id();
  std::string b = new_tool_call_id();
  for (const auto& id : {a, b}) {
    // 6 characters of "toolu_" plus 24 hex digits make 30.
    ASSERT_EQ(id.size(), 30u) << id;
    EXPECT_EQ(id.substr(0, 6), "toolu_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
}

TEST(HandleRequest, FailedRelayIsAnErrorResultAndIsLogged) {
  test::TempDir dir;
  const auto tools = dir / "tools.json";
  test::write_raw(tools, R"([{"name":"n"}])");
  std::vector<std::string> logged;
  std::vector<RelayCall> relayed;
  // The context holds the session id, daemon URL and tools path, then the relay and log callbacks.
  // The relay here always fails.
  McpContext ctx{McpConfig{"sid", "http://d", tools.string()},
                 [&](RelayCall c) -> Result<void> {
                   relayed.push_back(c);
                   return unexpected(std::string("daemon answered 400 Bad Request"));
                 },
                 [&](std::string_view m) { logged.emplace_back(m); },
                 {}};
  auto req =
      parse_request(R"({"id":4,"method":"tools/call","params":{"name":"n","arguments":[1]}})");
  ASSERT_TRUE(req.has_value());
  auto reply = handle_request(std::move(*req), ctx);
  // A failed relay still yields a JSON-RPC result rather than an error reply, with `isError` set
  // inside it.
  ASSERT_TRUE(reply && reply->result);
  ASSERT_EQ(relayed.size(), 1u);
  // The arguments array is handed to the relay unchanged as `input`.
  EXPECT_EQ(relayed[0].input, Json::parse("[1]"));
  EXPECT_EQ(relayed[0].session_id, "sid");
  EXPECT_EQ((*reply->result)["isError"], true);
  EXPECT_EQ((*reply->result)["content"][0]["text"],
            relay_failed_text(relayed[0].tool_use_id, "daemon answered 400 Bad Request"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[bw-mcp-host] relay failed for " + relayed[0].tool_use_id +
                           ": daemon answered 400 Bad Request");
}

// Only a tool the tools file lists now is handed to the daemon: a CLI that
// still holds an earlier turn's tools gets a tool error for any other, and
// nothing reaches the client.
TEST(HandleRequest, CallOfAToolTheFileDoesNotListIsRefusedAndNotRelayed) {
  // Each case changes only the tools file, and the request always calls "get_weather".
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the tools file's text; nullopt: none
    bool relayed;
  };
  const Case cases[] = {
      {"listed", R"([{"name":"get_time"},{"name":"get_weather"}])", true},
      {"dropped from the list", R"([{"name":"get_time"}])", false},
      {"only a longer name listed", R"([{"name":"get_weather_now"}])", false},
      {"no tools", "[]", false},
      {"no tools file", std::nullopt, false},
  };
  test::TempDir dir;
  const auto tools = dir / "tools.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before every case so the nullopt case really has no file.
    std::filesystem::remove(tools);
    if (c.file) test::write_raw(tools, *c.file);
    std::vector<std::string> logged;
    std::vector<RelayCall> relayed;
    McpContext ctx{McpConfig{"sid", "http://d", tools.string()},
                   [&](RelayCall call) -> Result<void> {
                     relayed.push_back(std::move(call));
                     return {};
                   },
                   [&](std::string_view m) { logged.emplace_back(m); },
                   {}};
    auto req = parse_request(
        R"({"id":7,"method":"tools/call","params":{"name":"get_weather","arguments":{"city":"Paris"}}})");
    ASSERT_TRUE(req.has_value());
    auto reply = handle_request(std::move(*req), ctx);
    // The reply echoes the request id 7 in both outcomes.
    ASSERT_TRUE(reply && reply->result && reply->id);
    EXPECT_EQ(*reply->id, 7);
    const Json& result = *reply->result;
    if (c.relayed) {
      ASSERT_EQ(relayed.size(), 1u);
      EXPECT_EQ(relayed[0].name, "get_weather");
      // A relayed call returns the deferred text for its tool-call id and no `isError` member.
      EXPECT_FALSE(result.contains("isError"));
      EXPECT_EQ(result["content"][0]["text"], deferred_text(relayed[0].tool_use_id));
      continue;
    }
    EXPECT_TRUE(relayed.empty());
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], not_offered_text("get_weather"));
    EXPECT_EQ(logged,
              std::vector<std::string>{"[bw-mcp-host] refused get_weather: not in the tools file"});
  }
  EXPECT_NE(not_offered_text("get_weather").find("get_weather is not available in this turn"),
            std::string::npos);
}

// Feeds `bytes` through a pipe and reads it back with a given buffer size, so
// lines and line ends fall across buffer boundaries.
std::vector<std::string> read_lines(const std::string& bytes, std::size_t buffer,
                                    std::string* error) {
  // The writer runs on its own thread so that input larger than the pipe buffer cannot block
  // before the reader starts. Closing the write end gives the reader end of stream.
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::thread writer([&] {
    (void)!::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  LineReader reader(fds[0], buffer);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    // An error stops reading, and the lines read before it stay in the result.
    if (!line) {
      *error = line.error();
      break;
    }
    // An empty optional means end of stream.
    if (!*line) break;
    lines.push_back(**line);
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
  std::string error = "";
};

void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class LineFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineFraming, SplitsLinesWhateverTheBufferSize) {
  const FramingCase& c = GetParam();
  // A 1-byte buffer splits every CRLF pair and every multibyte character across reads, while 8192
  // reads each input at once.
  for (std::size_t buffer : {1u, 2u, 3u, 8192u}) {
    std::string error;
    EXPECT_EQ(read_lines(c.bytes, buffer, &error), c.lines) << "buffer " << buffer;
    EXPECT_EQ(error, c.error) << "buffer " << buffer;
  }
}

// Only the final CR of a CRLF pair is removed, a lone CR stays in the line, and an unterminated
// last line is still returned. On an invalid line the error ends reading, so the line after it
// ("never") is not returned.
INSTANTIATE_TEST_SUITE_P(
    Bytes, LineFraming,
    ::testing::Values(FramingCase{"lf_and_crlf", "ab\r\ncd\n\r\n\n", {"ab", "cd", "", ""}},
                      FramingCase{"only_one_cr_is_removed", "ab\r\r\n", {"ab\r"}},
                      FramingCase{"cr_alone_is_no_line_end", "a\rb\n", {"a\rb"}},
                      FramingCase{"unterminated_last_line", "ab\ncd", {"ab", "cd"}},
                      FramingCase{"nothing", "", {}},
                      FramingCase{"multibyte_split_anywhere", "\xC3\xA9\xE2\x80\x94\n", {"é—"}},
                      FramingCase{"invalid_utf8_line",
                                  "ok\n\xC3(\nnever\n",
                                  {"ok"},
                                  "stream did not contain valid UTF-8"},
                      FramingCase{"invalid_utf8_last_line",
                                  "ok\n\xFF",
                                  {"ok"},
                                  "stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wm::mcp
