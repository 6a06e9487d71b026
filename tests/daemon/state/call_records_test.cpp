/*
 * Tests the call record store: the one-line JSON form written for each call, its parser, the
 * sorted JSON used for listing, and the text form of the cost total. CallRecordFiles runs against
 * a temporary folder. append adds a line to the recent-calls file and trims the file once it
 * passes a byte limit, and load_recent reads the tail back. record appends a call and adds its
 * cost to a lifetime total file. load_total reads that total, or builds it from the recent-calls
 * file when the total file is missing, and clear resets both files. Small builders make a sparse
 * failed record, a record with every member set, and numbered copies, so expected bytes come from
 * calling call_record_line on the same records.
 */
#include "daemon/state/call_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace wm {
namespace {

using test::TempDir;

using test::mode_of;
using test::read_raw;
using test::write_raw;

// Splits on '\n' only, so a trailing "\r" stays on its line; a final newline adds no empty entry,
// so the count equals the number of written records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The sparse record: the required members are set, status is "error", and every optional member is
// left empty so it is written as null or omitted.
CallRecord failed_call() {
  CallRecord r;
  r.id = "c-1";
  r.session_id = "s-1";
  r.prompt_length = 12;
  r.response_length = 0;
  r.started_at = 1700000000000;
  r.status = "error";
  return r;
}

CallRecord full_call() {
  CallRecord r = failed_call();
  r.response_length = 40;
  r.prompt_preview = "Say \"hi\"\n";
  r.prompt_full = "Say \"hi\"\n\tplease \\ \x01";
  r.model = "claude-sonnet-4";
  r.input_tokens = 1000;
  r.output_tokens = 2000;
  r.completed_at = 1700000001500;
  r.status = "success";
  r.raw_transcript = "\xE2\x9C\xBB done";
  r.cost_avoided_usd = 0.033;
  return r;
}

// A cost of zero means "leave unset", so numbered_call(i) carries no costAvoidedUsd, while any
// other value, negative ones included, is stored.
CallRecord numbered_call(int i, double cost = 0) {
  CallRecord r = failed_call();
  r.id = "c-" + std::to_string(i);
  if (cost != 0) r.cost_avoided_usd = cost;
  return r;
}

// Members come in a fixed writer order, not sorted; empty optional members are written as null
// except rawTranscript and costAvoidedUsd, which are left out, so the sparse record ends with
// "error":null}.
TEST(CallRecordLine, GoldenForms) {
  struct Case {
    const char* name;
    CallRecord record;
    std::string want;
  };
  // A NaN cost must be written as null, and a whole cost as 3.0 rather than 3.
  CallRecord nan_cost = failed_call();
  nan_cost.cost_avoided_usd = std::numeric_limits<double>::quiet_NaN();
  CallRecord whole_cost = failed_call();
  whole_cost.cost_avoided_usd = 3;
  const Case cases[] = {
      {"failed call without extras", failed_call(),
       "{\"id\":\"c-1\",\"sessionId\":\"s-1\",\"promptLength\":12,\"responseLength\":0,"
       "\"promptPreview\":null,\"promptFull\":null,\"model\":null,\"inputTokens\":null,"
       "\"outputTokens\":null,\"startedAt\":1700000000000,\"completedAt\":null,"
       "\"status\":\"error\",\"error\":null}"},
      {"every member", full_call(),
       "{\"id\":\"c-1\",\"sessionId\":\"s-1\",\"promptLength\":12,\"responseLength\":40,"
       "\"promptPreview\":\"Say \\\"hi\\\"\\n\",\"promptFull\":\"Say \\\"hi\\\"\\n\\tplease \\\\ "
       "\\u0001\",\"model\":\"claude-sonnet-4\",\"inputTokens\":1000,\"outputTokens\":2000,"
       "\"startedAt\":1700000000000,\"completedAt\":1700000001500,\"status\":\"success\","
       "\"error\":null,\"rawTranscript\":\"\xE2\x9C\xBB done\",\"costAvoidedUsd\":0.033}"},
      {"cost that is not a number", nan_cost, "\"error\":null,\"costAvoidedUsd\":null}"},
      {"whole cost", whole_cost, "\"error\":null,\"costAvoidedUsd\":3.0}"},
  };
  // ends_with lets the two cost cases check only the tail while the full cases still pin the whole
  // line; the failing line is printed for diagnosis.
  for (const auto& c : cases) {
    EXPECT_TRUE(call_record_line(c.record).ends_with(c.want))
        << c.name << ": " << call_record_line(c.record);
  }
}

// Unlike the line form, the dumped JSON object has sorted keys, and a record with no transcript or
// cost has no such keys at all rather than nulls.
TEST(CallRecordJson, SortedKeysForListing) {
  EXPECT_EQ(dump_json(call_record_to_json(full_call())),
            "{\"completedAt\":1700000001500,\"costAvoidedUsd\":0.033,\"error\":null,"
            "\"id\":\"c-1\",\"inputTokens\":1000,\"model\":\"claude-sonnet-4\","
            "\"outputTokens\":2000,\"promptFull\":\"Say \\\"hi\\\"\\n\\tplease \\\\ \\u0001\","
            "\"promptLength\":12,\"promptPreview\":\"Say \\\"hi\\\"\\n\","
            "\"rawTranscript\":\"\xE2\x9C\xBB done\",\"responseLength\":40,\"sessionId\":\"s-1\","
            "\"startedAt\":1700000000000,\"status\":\"success\"}");
  Json bare = call_record_to_json(failed_call());
  EXPECT_FALSE(bare.contains("rawTranscript"));
  EXPECT_FALSE(bare.contains("costAvoidedUsd"));
  CallRecord inf_cost = failed_call();
  inf_cost.cost_avoided_usd = std::numeric_limits<double>::infinity();
  // An infinite cost, like NaN in the line form, becomes null instead of a number JSON cannot
  // hold.
  EXPECT_TRUE(call_record_to_json(inf_cost)["costAvoidedUsd"].is_null());
}

// Round trip: parsing the writer's line must give back a record equal to the original, for both
// the sparse and the full record.
TEST(ParseCallRecord, ReadsWhatTheWriterWrites) {
  for (const CallRecord& r : {failed_call(), full_call()}) {
    auto back = parse_call_record(call_record_line(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
  }
}

// req holds the six members that must be present and non-null; each case adds to it or drops from
// it to test one rule.
TEST(ParseCallRecord, Table) {
  const std::string req = R"("id":"a","sessionId":"s","promptLength":1,"responseLength":2,)"
                          R"("startedAt":3,"status":"success")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Besides an object, a positional array is accepted only with exactly fifteen entries; the
  // fourteen-entry case shows that a missing trailing cost is rejected, not defaulted.
  const Case cases[] = {
      {"required members only", "{" + req + "}", true},
      {"any order, unknown skipped",
       R"({"status":"x","unknown":{"a":[1]},"startedAt":3,"responseLength":2,"promptLength":1,)"
       R"("sessionId":"s","id":"a"})",
       true},
      {"optional members null",
       "{" + req +
           R"(,"promptPreview":null,"model":null,"inputTokens":null,)"
           R"("completedAt":null,"rawTranscript":null,"costAvoidedUsd":null})",
       true},
      {"integer cost", "{" + req + R"(,"costAvoidedUsd":2})", true},
      {"array of fifteen values",
       R"(["a","s",1,2,null,null,"m",5,6,3,null,"success",null,null,0.5])", true},
      {"array of fourteen values", R"(["a","s",1,2,null,null,"m",5,6,3,null,"success",null,null])",
       false},
      {"missing id",
       R"({"sessionId":"s","promptLength":1,"responseLength":2,"startedAt":3,"status":"x"})",
       false},
      {"missing status",
       R"({"id":"a","sessionId":"s","promptLength":1,"responseLength":2,"startedAt":3})", false},
      {"duplicate member", "{" + req + R"(,"model":"a","model":"b"})", false},
      {"negative count", "{" + req + R"(,"inputTokens":-1})", false},
      {"fractional count", "{" + req + R"(,"outputTokens":1.5})", false},
      {"required member null",
       R"({"id":null,"sessionId":"s","promptLength":1,"responseLength":2,)"
       R"("startedAt":3,"status":"x"})",
       false},
      {"string cost", "{" + req + R"(,"costAvoidedUsd":"0.1"})", false},
      {"torn line", "{" + req.substr(0, 30), false},
      {"not an object", "\"record\"", false},
  };
  // Each case checks only success or failure: duplicate keys, negative or fractional counts, a
  // null required member, a string cost, a truncated line and a non-object all fail.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_call_record(c.text).has_value(), c.ok) << c.name;
  }
  // Positions follow the writer's member order: index 6 is model, 8 is outputTokens and 14 is
  // costAvoidedUsd, as the checks below confirm.
  auto arr = parse_call_record(R"(["a","s",1,2,null,null,"m",5,6,3,null,"success",null,null,0.5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->model, "m");
  EXPECT_EQ(arr->output_tokens, 6u);
  EXPECT_EQ(arr->cost_avoided_usd, 0.5);
}

// format_cost_total gives the shortest text that reads back to the same double, with no exponent
// and no fraction for whole values: 0.1 + 0.2 keeps all seventeen digits, and 1e-7 and 1e21 are
// spelled out in full.
TEST(CostTotalText, FormatAndParse) {
  const std::pair<double, const char*> formats[] = {
      {2, "2"},
      {1.5, "1.5"},
      {0.75, "0.75"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0, "0"},
  };
  for (auto [v, want] : formats) EXPECT_EQ(format_cost_total(v), want);

  // parse_cost_total takes a whole decimal with an optional sign, an exponent, and a bare leading
  // or trailing dot. It refuses empty text, a lone dot, hex, NaN and infinity in any spelling,
  // overflow such as 1e400, inner spaces, and malformed signs or exponents.
  const std::pair<const char*, std::optional<double>> parses[] = {
      {"2", 2.0},        {"1.5", 1.5},  {"-3", -3.0},     {"+4", 4.0}, {"1e2", 100.0},
      {".5", 0.5},       {"5.", 5.0},   {"2.5E-1", 0.25}, {"", {}},    {".", {}},
      {"abc", {}},       {"0x10", {}},  {"NaN", {}},      {"nan", {}}, {"inf", {}},
      {"-infinity", {}}, {"1e400", {}}, {"1 2", {}},      {"1e", {}},  {"--1", {}},
  };
  for (auto [text, want] : parses) EXPECT_EQ(parse_cost_total(text), want) << text;
}

TEST(RecentCallsFile, AppendsOneLinePerRecordPrivately) {
  TempDir tmp;
  CallRecordFiles files(tmp / "bw");
  files.append(failed_call());
  files.append(full_call());
  EXPECT_EQ(read_raw(files.recent_calls_path()),
            call_record_line(failed_call()) + "\n" + call_record_line(full_call()) + "\n");
  // The first append creates the folder with mode 0700 and the file with mode 0600.
  EXPECT_EQ(mode_of(files.recent_calls_path()), 0600u);
  EXPECT_EQ(mode_of(tmp / "bw"), 0700u);
}

// Fills the file with valid record lines of `total` bytes in all.
void fill_with_records(const fs::path& path, std::size_t count, std::size_t total) {
  std::string out;
  // Each record gets total/count bytes and the last one takes the remainder, so the sizes sum to
  // exactly total.
  std::size_t each = total / count;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t want = i + 1 == count ? total - out.size() : each;
    CallRecord r = numbered_call(static_cast<int>(i));
    r.id = "filler-" + std::to_string(i);
    r.prompt_full = "";
    // base is the line length with an empty prompt plus the newline; padding prompt_full with want
    // - base 'x' bytes, which need no escaping, makes each line plus newline exactly want bytes,
    // so want must be at least base.
    std::size_t base = call_record_line(r).size() + 1;
    r.prompt_full = std::string(want - base, 'x');
    out += call_record_line(r) + "\n";
  }
  ASSERT_EQ(out.size(), total);
  write_raw(path, out);
}

// The file is filled to one line short of the 1536000-byte limit, so the next append lands exactly
// on the limit.
TEST(RecentCallsFile, SizeBoundAtExactlyTheLimitAndOneByteMore) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  const std::size_t limit = 1536000;
  const CallRecord first = numbered_call(90001);
  const std::size_t line = call_record_line(first).size() + 1;
  fill_with_records(files.recent_calls_path(), 1100, limit - line);
  std::string before = read_raw(files.recent_calls_path());

  // Reaching the limit exactly is not passing it: every byte stays and the new line is simply
  // appended.
  files.append(first);
  EXPECT_EQ(fs::file_size(files.recent_calls_path()), limit);
  EXPECT_EQ(read_raw(files.recent_calls_path()), before + call_record_line(first) + "\n");

  ::chmod(files.recent_calls_path().c_str(), 0644);
  files.append(numbered_call(90002));
  std::string after = read_raw(files.recent_calls_path());
  auto lines = lines_of(after);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(after.ends_with("\n"));
  EXPECT_EQ(parse_call_record(lines.front())->id, "filler-102");
  EXPECT_EQ(parse_call_record(lines[998])->id, "c-90001");
  EXPECT_EQ(parse_call_record(lines.back())->id, "c-90002");
  EXPECT_EQ(mode_of(files.recent_calls_path()), 0600u);
}

// With a 100-byte limit and three kept lines, the append forces a rewrite that drops blank,
// whitespace-only, torn and non-UTF-8 lines and turns "\r\n" into "\n"; of the four valid records,
// only the last three remain.
TEST(RecentCallsFile, RewriteDropsBlankTornAndNonUtf8Lines) {
  TempDir tmp;
  CallRecordFiles files(tmp.path(), {.max_file_bytes = 100, .keep_lines = 3});
  write_raw(files.recent_calls_path(),
            call_record_line(numbered_call(1)) + "\n" +        //
                call_record_line(numbered_call(2)) + "\r\n" +  //
                "   \n\n\t\n" +                                //
                "{\"id\":\"torn\",\"sess\n" +                  //
                "{\"id\":\"\xff\"}\n" +                        //
                call_record_line(numbered_call(3)) + "\n" +    //
                "\xe3\x80\x80\n");                             // ideographic space only
  files.append(numbered_call(4));
  EXPECT_EQ(read_raw(files.recent_calls_path()), call_record_line(numbered_call(2)) + "\n" +
                                                     call_record_line(numbered_call(3)) + "\n" +
                                                     call_record_line(numbered_call(4)) + "\n");
}

// The file ends mid-record with no newline; the appended record must begin on a new line, so c-3
// parses and the torn fragment is skipped rather than merged into it.
TEST(RecentCallsFile, RecordAfterATornTailStartsOnItsOwnLine) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  write_raw(files.recent_calls_path(),
            call_record_line(numbered_call(1)) + "\n{\"id\":\"c-2\",\"ses");
  files.append(numbered_call(3));
  auto recent = files.load_recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, "c-1");
  EXPECT_EQ(recent[1].id, "c-3");
}

// Each record is followed by an empty line and a one-space line, and every other record ends in
// "\r\n"; only non-blank lines count, so the last 100 of 150 records are c-50 to c-149.
TEST(RecentCallsAtStart, LastHundredNonBlankLines) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += call_record_line(numbered_call(i)) + (i % 2 ? "\r\n" : "\n") + "\n \n";
  write_raw(files.recent_calls_path(), text);
  auto recent = files.load_recent();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().id, "c-50");
  EXPECT_EQ(recent.back().id, "c-149");
}

TEST(RecentCallsAtStart, BadLinesAreSkippedWithoutEmptyingTheList) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  std::string text;
  for (int i = 0; i < 120; ++i) {
    if (i == 60) text += "{\"not\":\"a record\"}\n";
    if (i == 70) text += "{\"id\":\"\xc3\x28\"}\n";  // not UTF-8: not counted at all
    text += call_record_line(numbered_call(i)) + "\n";
  }
  write_raw(files.recent_calls_path(), text);
  auto recent = files.load_recent();
  // 121 lines that count; the last 100 hold one that does not parse.
  ASSERT_EQ(recent.size(), 99u);
  // Counted lines are c-0..c-59, the junk object, then c-60..c-119, so the last 100 run from c-21
  // and hold 39 + 60 records around the junk.
  EXPECT_EQ(recent.front().id, "c-21");
  EXPECT_EQ(recent.back().id, "c-119");
}

// Loading only reads: it creates neither the settings folder nor an empty file.
TEST(RecentCallsAtStart, MissingFileGivesNothingAndCreatesNothing) {
  TempDir tmp;
  CallRecordFiles files(tmp / "bw");
  EXPECT_TRUE(files.load_recent().empty());
  EXPECT_FALSE(fs::exists(tmp / "bw"));
}

// With no total file, load_total sums costs from the recent-calls file: 0.5 + 0.25 = 0.75, despite
// leading spaces and a "\r". The -1 cost, the record with no cost, non-record text, invalid UTF-8
// and the c-5 object that lacks required members add nothing, and the sum is then saved as the
// total file.
TEST(LifetimeTotal, MigrationSumsPositiveFiniteCosts) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  write_raw(files.recent_calls_path(),
            call_record_line(numbered_call(1, 0.5)) + "\n" + "  " +
                call_record_line(numbered_call(2, 0.25)) + " \r\n" +
                call_record_line(numbered_call(3, -1)) + "\n" + call_record_line(numbered_call(4)) +
                "\n" + "not a record\n\xff\xfe\n\n" + "{\"id\":\"c-5\",\"costAvoidedUsd\":9}\n");
  EXPECT_EQ(files.load_total(), 0.75);
  EXPECT_EQ(read_raw(files.lifetime_total_path()), "0.75\n");
  // Once written, the file is the total.
  write_raw(files.recent_calls_path(), call_record_line(numbered_call(6, 10)) + "\n");
  // Reads 0.75, not 10.75: once the total file exists, the recent-calls file is not summed again.
  EXPECT_EQ(files.load_total(), 0.75);
}

TEST(LifetimeTotal, MigrationWithoutCallRecords) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  // With no recent-calls file either, the migration still writes a zero total.
  EXPECT_EQ(files.load_total(), 0);
  EXPECT_EQ(read_raw(files.lifetime_total_path()), "0\n");
}

TEST(LifetimeTotal, ReadingTable) {
  struct Case {
    const char* content;
    double want;
  };
  // The total is read with surrounding whitespace trimmed; text that does not parse, or that gives
  // a non-finite value, reads as 0, while a negative total is kept.
  const Case cases[] = {
      {"0\n", 0},   {"2.5", 2.5},   {" \t1.25\n\n", 1.25}, {"-3\n", -3},   {"garbage\n", 0},
      {"NaN\n", 0}, {"inf\n", 0},   {"-infinity", 0},      {"1e400\n", 0}, {"\xff\n", 0},
      {"", 0},      {"1e2\n", 100},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    CallRecordFiles files(tmp.path());
    write_raw(files.lifetime_total_path(), c.content);
    double got = files.load_total();
    EXPECT_TRUE(std::isfinite(got)) << c.content;
    EXPECT_EQ(got, c.want) << c.content;
  }
}

TEST(LifetimeTotal, AddingCosts) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    double cost;
    std::optional<std::string> after;  // none: the file must not exist
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"zero total", "0\n", 0.25, "0.25\n"},
      {"unreadable total", "not a number", 1.5, "1.5\n"},
      {"non-finite total does not poison the sum", "NaN\n", 0.5, "0.5\n"},
      {"whole sum has no fraction", "1.5\n", 0.5, "2\n"},
      {"zero cost", "1\n", 0, "1\n"},
      {"negative cost", "1\n", -2, "1\n"},
      {"infinite cost", "1\n", inf, "1\n"},
      {"NaN cost", "1\n", nan, "1\n"},
      {"zero cost does not create the file", std::nullopt, 0, std::nullopt},
      {"NaN cost does not create the file", std::nullopt, nan, std::nullopt},
      {"first cost on a fresh folder", std::nullopt, 0.125, "0.125\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    CallRecordFiles files(tmp / "bw");
    if (c.before) {
      fs::create_directories(tmp / "bw");
      write_raw(files.lifetime_total_path(), *c.before);
    }
    // When the cost adds nothing and no total existed, no total file may appear.
    files.record(failed_call(), c.cost);
    if (c.after) {
      EXPECT_EQ(read_raw(files.lifetime_total_path()), *c.after) << c.name;
      if (c.cost > 0 && std::isfinite(c.cost)) {
        EXPECT_EQ(mode_of(files.lifetime_total_path()), 0600u) << c.name;
      }
    } else {
      EXPECT_FALSE(fs::exists(files.lifetime_total_path())) << c.name;
    }
    // The total goes through a temporary file in the same folder, which must be gone after every
    // case.
    EXPECT_FALSE(fs::exists(tmp / "bw" / "lifetime-cost-avoided.json.tmp")) << c.name;
  }
}

// If the migration summed the just-appended record and the cost were also added, the total would
// read 1.0, but 0.5 is expected; "not/yet" checks this when record must also create the folder. A
// nullopt cost appends the call without touching the total.
TEST(LifetimeTotal, FirstRecordedCostIsCountedOnce) {
  // The settings folder may not exist yet when the first call is recorded.
  for (const char* sub : {"", "not/yet"}) {
    TempDir tmp;
    CallRecordFiles files(tmp / sub);
    files.record(numbered_call(1, 0.5), 0.5);
    EXPECT_EQ(files.load_total(), 0.5) << sub;
    files.record(numbered_call(2, 0.25), 0.25);
    files.record(numbered_call(3), std::nullopt);
    EXPECT_EQ(read_raw(files.lifetime_total_path()), "0.75\n") << sub;
    EXPECT_EQ(files.load_recent().size(), 3u) << sub;
  }
}

// 8 threads each record 50 calls at 0.25, so the total must be 8 × 50 × 0.25 = 100 with 400 lines;
// any lost read-modify-write would show as a smaller sum.
TEST(LifetimeTotal, ConcurrentRecordingsLoseNoAddition) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) files.record(numbered_call(t * 1000 + i, 0.25), 0.25);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(files.load_total(), 100.0);
  EXPECT_EQ(read_raw(files.lifetime_total_path()), "100\n");
  EXPECT_EQ(lines_of(read_raw(files.recent_calls_path())).size(), 400u);
}

// clear empties the recent-calls file and writes a zero total with mode 0600; a second clear on
// the cleared state gives the same result.
TEST(ClearCallRecords, EmptiesTheFileAndResetsTheTotal) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  files.record(numbered_call(1, 2), 2);
  files.clear();
  EXPECT_EQ(read_raw(files.recent_calls_path()), "");
  EXPECT_EQ(read_raw(files.lifetime_total_path()), "0\n");
  EXPECT_EQ(mode_of(files.lifetime_total_path()), 0600u);
  files.clear();
  EXPECT_EQ(read_raw(files.recent_calls_path()), "");
  EXPECT_EQ(files.load_total(), 0);
}

// clear does not create a missing recent-calls file, but it still writes the zero total.
TEST(ClearCallRecords, MissingCallRecordFileStaysMissing) {
  TempDir tmp;
  CallRecordFiles files(tmp.path());
  files.clear();
  EXPECT_FALSE(fs::exists(files.recent_calls_path()));
  EXPECT_EQ(read_raw(files.lifetime_total_path()), "0\n");
}

}  // namespace
}  // namespace wm
