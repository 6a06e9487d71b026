#include "daemon/state/pid_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace wm {
namespace {

using test::TempDir;

using test::mode_of;
using test::read_raw;
using test::write_raw;

TEST(PidRegistryFormat, ReadsBothEntryForms) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<PidEntry> want;
  };
  const Case cases[] = {
      {"empty", "[]", {}},
      {"object form",
       R"([{"pid":12,"comm":"claude","startedAt":5,"runId":"r1"}])",
       {{12, "claude", 5, "r1", {}}}},
      {"members in any order, unknown skipped",
       R"([{"runId":"r1","extra":[1],"startedAt":5,"comm":"claude","pid":12}])",
       {{12, "claude", 5, "r1", {}}}},
      {"null run id",
       R"([{"pid":1,"comm":"c","startedAt":0,"runId":null}])",
       {{1, "c", 0, {}, {}}}},
      {"missing run id", R"([{"pid":1,"comm":"c","startedAt":0}])", {{1, "c", 0, {}, {}}}},
      {"array form",
       R"([[4294967295,"claude",18446744073709551615,"r2"],[3,"x",1,null]])",
       {{4294967295u, "claude", 18446744073709551615ull, "r2", {}}, {3, "x", 1, {}, {}}}},
      {"start time of the process",
       R"([{"pid":12,"comm":"claude","startedAt":5,"runId":"r1","procStartTicks":777}])",
       {{12, "claude", 5, "r1", 777}}},
      {"null start time",
       R"([{"pid":1,"comm":"c","startedAt":0,"procStartTicks":null}])",
       {{1, "c", 0, {}, {}}}},
      {"array form with a start time", R"([[3,"x",1,null,9]])", {{3, "x", 1, {}, 9}}},
      {"white space around",
       " \n[{\"pid\":1,\"comm\":\"c\",\"startedAt\":2}]\n ",
       {{1, "c", 2, {}, {}}}},
  };
  for (const auto& c : cases) {
    auto got = parse_pid_registry(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PidRegistryFormat, RejectsGarbage) {
  const char* cases[] = {
      "",
      "not json",
      "{}",
      "[1]",
      "[{\"pid\":1,\"comm\":\"c\",\"startedAt\":1}] x",
      R"([{"comm":"c","startedAt":1}])",
      R"([{"pid":1,"startedAt":1}])",
      R"([{"pid":1,"comm":"c"}])",
      R"([{"pid":-1,"comm":"c","startedAt":1}])",
      R"([{"pid":4294967296,"comm":"c","startedAt":1}])",
      R"([{"pid":1.5,"comm":"c","startedAt":1}])",
      R"([{"pid":1,"comm":7,"startedAt":1}])",
      R"([{"pid":1,"comm":"c","startedAt":1,"runId":5}])",
      R"([[1,"c",1]])",
      R"([[1,"c",1,null,"more"]])",
      R"([[1,"c",1,null,2,3]])",
      R"([{"pid":1,"comm":"c","startedAt":1,"procStartTicks":-1}])",
      R"([{"pid":1,"comm":"c","startedAt":1,"procStartTicks":"9"}])",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_pid_registry(text)) << text;
}

TEST(PidRegistryFormat, WritesCompactMembersInOrder) {
  EXPECT_EQ(serialize_pid_registry({}), "[]");
  EXPECT_EQ(
      serialize_pid_registry({{12, "claude", 1700000000000, "r-1", {}}, {7, "a\"b", 3, {}, {}}}),
      "[{\"pid\":12,\"comm\":\"claude\",\"startedAt\":1700000000000,\"runId\":\"r-1\"},"
      "{\"pid\":7,\"comm\":\"a\\\"b\",\"startedAt\":3,\"runId\":null}]");
  EXPECT_EQ(serialize_pid_registry({{12, "claude", 1, "r", 4242}}),
            "[{\"pid\":12,\"comm\":\"claude\",\"startedAt\":1,\"runId\":\"r\","
            "\"procStartTicks\":4242}]");
}

struct RegistryFixture {
  TempDir tmp;
  std::atomic<uint64_t> now{1000};
  PidRegistry reg{tmp / "state", "run-A", [this] { return now.load(); },
                  [](uint32_t) { return std::optional<uint64_t>(); }};
};

TEST(PidRegistry, RecordReplacesAReusedPid) {
  RegistryFixture f;
  f.reg.record(10, "claude");
  f.now = 2000;
  f.reg.record(11, "claude");
  f.now = 3000;
  f.reg.record(10, "claude");
  EXPECT_EQ(f.reg.read(), (std::vector<PidEntry>{{11, "claude", 2000, "run-A", {}},
                                                 {10, "claude", 3000, "run-A", {}}}));
  EXPECT_EQ(read_raw(f.reg.path()),
            "[{\"pid\":11,\"comm\":\"claude\",\"startedAt\":2000,\"runId\":\"run-A\"},"
            "{\"pid\":10,\"comm\":\"claude\",\"startedAt\":3000,\"runId\":\"run-A\"}]");
  EXPECT_EQ(mode_of(f.reg.path()), 0600u);
  EXPECT_EQ(mode_of(f.tmp / "state"), 0700u);
}

TEST(PidRegistry, UnusableFileReadsEmptyAndIsOverwritten) {
  const char* cases[] = {"{{{", "[{\"pid\":\"x\"}]", "[\"\xff\"]", "{\"pid\":1}"};
  for (const char* text : cases) {
    RegistryFixture f;
    fs::create_directories(f.tmp / "state");
    write_raw(f.reg.path(), text);
    EXPECT_TRUE(f.reg.read().empty()) << text;
    f.reg.record(5, "claude");
    EXPECT_EQ(f.reg.read(), (std::vector<PidEntry>{{5, "claude", 1000, "run-A", {}}})) << text;
  }
}

TEST(PidRegistry, RemoveRewritesEvenWithoutAMatch) {
  RegistryFixture f;
  fs::create_directories(f.tmp / "state");
  // Another run's entries, written with spaces and without runId.
  write_raw(f.reg.path(), "[ {\"pid\": 3, \"comm\": \"claude\", \"startedAt\": 1} ]");
  f.reg.remove(99);
  EXPECT_EQ(read_raw(f.reg.path()),
            "[{\"pid\":3,\"comm\":\"claude\",\"startedAt\":1,\"runId\":null}]");
  f.reg.remove(3);
  EXPECT_EQ(read_raw(f.reg.path()), "[]");

  write_raw(f.reg.path(), "garbage");
  f.reg.remove(1);
  EXPECT_EQ(read_raw(f.reg.path()), "[]");
}

TEST(PidRegistry, ModifyWritesBackWhatTheCallbackLeaves) {
  RegistryFixture f;
  f.reg.record(1, "claude");
  f.reg.record(2, "claude");
  f.reg.modify([](std::vector<PidEntry>& entries) {
    ASSERT_EQ(entries.size(), 2u);
    entries.erase(entries.begin());
  });
  EXPECT_EQ(f.reg.read(), (std::vector<PidEntry>{{2, "claude", 1000, "run-A", {}}}));
}

TEST(PidRegistry, ConcurrentRecordsAreAllKept) {
  RegistryFixture f;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 25; ++i) f.reg.record(t * 100 + i, "claude");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.reg.read().size(), 100u);
}

TEST(PidRegistry, RunIdIsAStableUuid) {
  const std::string& id = process_run_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(&process_run_id(), &id);
  EXPECT_EQ(process_run_id(), id);
}

}  // namespace
}  // namespace wm
