#pragma once
// Finished calls as records: their JSON forms, the rolling call-record file
// recent-calls.jsonl and the lifetime cost-avoided total, both in the
// settings folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace wm {

namespace fs = std::filesystem;

// Members in declaration order; the JSON keys are the camel-case forms noted.
struct CallRecord {
  std::string id;                             // id
  std::string session_id;                     // sessionId
  uint64_t prompt_length = 0;                 // promptLength
  uint64_t response_length = 0;               // responseLength
  std::optional<std::string> prompt_preview;  // promptPreview
  std::optional<std::string> prompt_full;     // promptFull
  std::optional<std::string> model;           // model
  std::optional<uint64_t> input_tokens;       // inputTokens
  std::optional<uint64_t> output_tokens;      // outputTokens
  uint64_t started_at = 0;                    // startedAt, ms since the Unix epoch
  std::optional<uint64_t> completed_at;       // completedAt
  std::string status;                         // status: "success" or "error"
  std::optional<std::string> error;           // error
  std::optional<std::string> raw_transcript;  // rawTranscript
  std::optional<double> cost_avoided_usd;     // costAvoidedUsd

  bool operator==(const CallRecord&) const = default;
};

inline constexpr std::string_view kRecentCallsFileName = "recent-calls.jsonl";
inline constexpr std::string_view kLifetimeTotalFileName = "lifetime-cost-avoided.json";
inline constexpr std::string_view kLifetimeTotalTmpFileName = "lifetime-cost-avoided.json.tmp";
// How many records the daemon keeps in memory from the file at start.
inline constexpr std::size_t kRecentCallsAtStart = 100;

// The record as one compact JSON object in declaration order (no newline):
// absent optional members null, except rawTranscript and costAvoidedUsd,
// which are left out; a non-finite cost is null. The file line and the
// activity-stream data.
std::string call_record_line(const CallRecord& r);
// The same members as a dynamic object (keys in byte order), for listing.
Json call_record_to_json(const CallRecord& r);
// Reads a record: an object (members in any order, unknown ones skipped, a
// repeated member rejected) or an array of the fifteen values in order.
Result<CallRecord> parse_call_record(std::string_view text);

// The total file's number: shortest plain decimal ("2", "1.5", "0.0000001").
std::string format_cost_total(double total);
// Decimal notation only (sign, fraction, exponent); none for anything else
// and for a value out of range or not finite.
std::optional<double> parse_cost_total(std::string_view text);

struct CallRecordLimits {
  uint64_t max_file_bytes = 1536000;  // larger after an append: rewrite
  std::size_t keep_lines = 1000;      // lines a rewrite keeps
};

// The two files of one settings folder. Every operation takes the recording
// lock, so a recording's append and addition, and a clear, never interleave
// with another's. Nothing here reports a failure: the files are best effort.
class CallRecordFiles {
 public:
  explicit CallRecordFiles(fs::path dir, CallRecordLimits limits = {});
  CallRecordFiles(const CallRecordFiles&) = delete;
  CallRecordFiles& operator=(const CallRecordFiles&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path recent_calls_path() const { return dir_ / kRecentCallsFileName; }
  fs::path lifetime_total_path() const { return dir_ / kLifetimeTotalFileName; }

  // A finished call: its line appended, then `cost`, when given, added to the
  // total, under one hold of the lock.
  void record(const CallRecord& r, std::optional<double> cost);
  // Appends the record's line; past the size bound the file is rewritten
  // with its last lines that still read as records.
  void append(const CallRecord& r);
  // The total; when the file is missing it is rebuilt from the call-record
  // file and written. Unreadable or non-finite content reads as 0.
  double load_total();
  // Empties an existing call-record file and sets the total to "0\n".
  void clear();
  // The records of the last `limit` non-blank lines, oldest first; lines
  // that do not read as records are skipped, not replaced by older ones.
  std::vector<CallRecord> load_recent(std::size_t limit = kRecentCallsAtStart) const;

 private:
  void append_locked(const CallRecord& r);
  double load_total_locked();
  void write_total_locked(double total);
  void store_total_locked(double total);  // folder created, written, 0600

  fs::path dir_;
  CallRecordLimits limits_;
  mutable std::mutex mu_;  // the recording lock
};

}  // namespace wm
