// The input-token estimate of a Messages request body.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "daemon/server/token_count.hpp"

namespace wm::server {
namespace {

std::string image_of(std::size_t data_bytes) {
  return R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":")" +
         std::string(data_bytes, 'A') + R"("}}]}]})";
}

TEST(TokenEstimate, Table) {
  struct Row {
    const char* name;
    std::string body;
    uint64_t tokens;
  };
  const Row rows[] = {
      {"array body", R"([{"system":"abcdefgh"}])", 0},
      {"string body", R"("abcdefgh")", 0},
      {"empty object", "{}", 0},
      {"8 bytes", R"({"system":"abcde","messages":[{"role":"user","content":"abc"}]})", 2},
      {"9 bytes round up", R"({"system":"abcde","messages":[{"role":"user","content":"abcd"}]})",
       3},
      {"small image counts 340", image_of(100), 85},
      {"large image counts a quarter", image_of(4000), 250},
      {"1363 bytes of data", image_of(1363), 85},
      {"1364 bytes of data", image_of(1364), 86},
      {"system as blocks not counted",
       R"({"system":[{"type":"text","text":"abcdefgh"}],"messages":[]})", 0},
      {"multi-byte characters count bytes", R"({"system":"\u00e9\u00e9\u20ac"})", 2},  // 7 bytes
      {"text and source in one block",
       R"({"messages":[{"content":[{"text":"abcd","source":{"data":"xy"}}]}]})", 86},
      {"block type not looked at",
       R"({"messages":[{"content":[{"type":"tool_result","text":"abcdefgh"}]}]})", 2},
      {"odd shapes count nothing",
       R"({"system":5,"messages":[{},"text",{"content":7},{"content":{"text":"abcd"}},{"content":[{},"x",{"text":3},{"source":{}},{"source":{"data":5}},{"source":"data"}]}]})",
       0},
      {"messages not an array", R"({"messages":{"content":"abcdefgh"}})", 0},
      {"every message counts",
       R"({"messages":[{"content":"abcd"},{"content":[{"text":"ab"},{"text":"cd"}]},{"role":"user","content":"e"}]})",
       3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(estimate_input_tokens(Json::parse(r.body)), r.tokens);
  }
}

}  // namespace
}  // namespace wm::server
