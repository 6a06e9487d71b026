// The listed digest is written only once the CLI has taken a tool list in:
// two pings answered, the second sent no earlier than the CLI's batching
// delay after the first reply; a newer listing makes an older one's replies
// worthless.
#include "daemon/mcp/listed_ack.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/sha256.hpp"
#include "support/temp_dir.hpp"

namespace wm::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the server writes to the CLI, read line by line from a pipe.
class PingPipe {
 public:
  PingPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    writer_.emplace(write_fd_);
    reader_.emplace(read_fd_);
  }
  ~PingPipe() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  LineWriter& writer() { return *writer_; }
  // The next line's "id" (blocks until the server writes one).
  std::string next_ping_id() {
    auto line = reader_->next_line();
    if (!line || !*line) return "";
    auto j = parse_json(**line);
    if (!j || (*j)["method"] != "ping") return "not a ping: " + **line;
    return (*j)["id"].get<std::string>();
  }

 private:
  int read_fd_ = -1, write_fd_ = -1;
  std::optional<LineWriter> writer_;
  std::optional<LineReader> reader_;
};

std::string listed_text(const fs::path& p) {
  auto t = files::read_file(p);
  return t ? *t : "";
}

// The server's side of one CLI: the acknowledger writing its pings to a pipe.
class ListedAckTest : public ::testing::Test {
 protected:
  ListedAck& start(std::chrono::milliseconds batch) {
    ack_.emplace(pipe.writer(), listed.string(), batch);
    EXPECT_TRUE(ack_->start());
    return *ack_;
  }

  test::TempDir dir;
  const fs::path listed = dir / "tools.json.listed";
  PingPipe pipe;

 private:
  std::optional<ListedAck> ack_;
};

TEST_F(ListedAckTest, DigestOnlyAfterBothPingsAreAnsweredTheSecondAfterTheCliBatch) {
  ListedAck& ack = start(30ms);

  ASSERT_TRUE(ack.listed(R"([{"name":"a"}])"));
  EXPECT_EQ(pipe.next_ping_id(), "bw-listed-1-1");
  EXPECT_FALSE(fs::exists(listed));  // the answer is written, the CLI may not have read it

  const auto replied = std::chrono::steady_clock::now();
  EXPECT_TRUE(ack.on_response(Json("bw-listed-1-1")));
  EXPECT_EQ(pipe.next_ping_id(), "bw-listed-1-2");
  EXPECT_GE(std::chrono::steady_clock::now() - replied, 30ms);
  EXPECT_FALSE(fs::exists(listed));

  EXPECT_TRUE(ack.on_response(Json("bw-listed-1-2")));
  EXPECT_EQ(listed_text(listed), sha256_hex(R"([{"name":"a"}])"));
}

TEST_F(ListedAckTest, NewerListingWinsAndOtherIdsAreNotOurs) {
  ListedAck& ack = start(1ms);

  ASSERT_TRUE(ack.listed(R"([{"name":"a"}])"));
  ASSERT_EQ(pipe.next_ping_id(), "bw-listed-1-1");
  ASSERT_TRUE(ack.listed(R"([{"name":"b"}])"));
  ASSERT_EQ(pipe.next_ping_id(), "bw-listed-2-1");
  // The older listing's reply is taken and dropped: no second ping for it.
  EXPECT_TRUE(ack.on_response(Json("bw-listed-1-1")));
  EXPECT_TRUE(ack.on_response(Json("bw-listed-2-1")));
  EXPECT_EQ(pipe.next_ping_id(), "bw-listed-2-2");
  EXPECT_TRUE(ack.on_response(Json("bw-listed-1-2")));
  EXPECT_FALSE(fs::exists(listed));
  EXPECT_TRUE(ack.on_response(Json("bw-listed-2-2")));
  EXPECT_EQ(listed_text(listed), sha256_hex(R"([{"name":"b"}])"));

  EXPECT_FALSE(ack.on_response(Json(7)));
  EXPECT_FALSE(ack.on_response(Json("server-discover-probe-1")));
}

TEST(ResponseId, OnlyResponsesHaveOne) {
  struct Case {
    const char* line;
    std::optional<std::string> id;  // dumped
  };
  const Case cases[] = {
      {R"({"result":{},"jsonrpc":"2.0","id":"bw-listed-1-1"})", R"("bw-listed-1-1")"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"no"}})", "4"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":4})", std::nullopt},
      {R"({"result":{},"jsonrpc":"2.0"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = response_id(c.line);
    EXPECT_EQ(id ? std::optional<std::string>(dump_json(*id)) : std::nullopt, c.id) << c.line;
  }
}

}  // namespace
}  // namespace wm::mcp
