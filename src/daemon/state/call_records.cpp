/*
 * Stores call records as one JSON line each in a recent-calls file, next to a lifetime cost-total
 * file. call_record_line writes the fields by hand in a fixed key order. parse_call_record accepts
 * either an object or a fifteen-value array in kKeys order, and rejects duplicate keys.
 * CallRecordFiles serialises all file access through mu_: each public method takes the lock, and
 * the *_locked helpers assume it is held. Appending trims the file down to its newest valid
 * records once it grows past max_file_bytes. A missing total is rebuilt from the records still on
 * file.
 */
#include "daemon/state/call_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace wm {

namespace {

// Index i names field i both for the object lookup and for the array form, so this order is part
// of the record format.
constexpr std::string_view kKeys[15] = {
    "id",          "sessionId", "promptLength", "responseLength", "promptPreview",
    "promptFull",  "model",     "inputTokens",  "outputTokens",   "startedAt",
    "completedAt", "status",    "error",        "rawTranscript",  "costAvoidedUsd",
};

std::string quote(std::string_view s) {
  // Serialising a JSON string gives the quoting and escaping.
  return dump_json(Json(std::string(s)));
}

std::string opt_text(const std::optional<std::string>& v) {
  return v ? quote(*v) : "null";
}
std::string opt_num(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : "null";
}

std::string bad(std::string_view key, std::string_view what) {
  return "invalid `" + std::string(key) + "`: expected " + std::string(what);
}

// Lines split at "\n" with a "\r" before it removed; a last line without
// "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb" gives ["a", "b"], and "a\n" gives only ["a"], because a trailing empty line
  // is not produced. A blank line in the middle stays as an empty entry.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// A line that is text and not only white space.
bool is_content_line(std::string_view line) {
  return utf8::is_valid(line) && !utf8::trim(line).empty();
}

// True when the file ends without a line feed (a torn last line).
bool ends_without_newline(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool torn = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // Reads only the last byte. An empty file or one that cannot be opened counts as not torn.
    if (::pread(fd, &last, 1, st.st_size - 1) == 1) torn = last != '\n';
  }
  ::close(fd);
  return torn;
}

}  // namespace

// Absent optional text and number fields are written as null, while rawTranscript and
// costAvoidedUsd are left out entirely when absent.
std::string call_record_line(const CallRecord& r) {
  std::string out = "{\"id\":" + quote(r.id);
  out += ",\"sessionId\":" + quote(r.session_id);
  out += ",\"promptLength\":" + std::to_string(r.prompt_length);
  out += ",\"responseLength\":" + std::to_string(r.response_length);
  out += ",\"promptPreview\":" + opt_text(r.prompt_preview);
  out += ",\"promptFull\":" + opt_text(r.prompt_full);
  out += ",\"model\":" + opt_text(r.model);
  out += ",\"inputTokens\":" + opt_num(r.input_tokens);
  out += ",\"outputTokens\":" + opt_num(r.output_tokens);
  out += ",\"startedAt\":" + std::to_string(r.started_at);
  out += ",\"completedAt\":" + opt_num(r.completed_at);
  out += ",\"status\":" + quote(r.status);
  out += ",\"error\":" + opt_text(r.error);
  if (r.raw_transcript) out += ",\"rawTranscript\":" + quote(*r.raw_transcript);
  // format_f64_json writes null for a value that is not finite.
  if (r.cost_avoided_usd) out += ",\"costAvoidedUsd\":" + format_f64_json(*r.cost_avoided_usd);
  out += '}';
  return out;
}

Json call_record_to_json(const CallRecord& r) {
  // Holds the same fields and null rules as call_record_line, but as a Json value rather than
  // text.
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto num = [](const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json o = Json::object();
  o["id"] = r.id;
  o["sessionId"] = r.session_id;
  o["promptLength"] = r.prompt_length;
  o["responseLength"] = r.response_length;
  o["promptPreview"] = text(r.prompt_preview);
  o["promptFull"] = text(r.prompt_full);
  o["model"] = text(r.model);
  o["inputTokens"] = num(r.input_tokens);
  o["outputTokens"] = num(r.output_tokens);
  o["startedAt"] = r.started_at;
  o["completedAt"] = num(r.completed_at);
  o["status"] = r.status;
  o["error"] = text(r.error);
  if (r.raw_transcript) o["rawTranscript"] = *r.raw_transcript;
  if (r.cost_avoided_usd) {
    o["costAvoidedUsd"] =
        std::isfinite(*r.cost_avoided_usd) ? Json(*r.cost_avoided_usd) : Json(nullptr);
  }
  return o;
}

Result<CallRecord> parse_call_record(std::string_view text) {
  JsonParseOptions opts;
  // Rejecting duplicate keys ensures that a field has only one possible value.
  opts.reject_duplicate_keys = true;
  auto doc = parse_json(text, opts);
  if (!doc) return unexpected(doc.error());

  const Json* f[15] = {};
  if (doc->is_object()) {
    for (int i = 0; i < 15; ++i) f[i] = json_member(*doc, kKeys[i]);
  } else if (doc->is_array()) {
    // An array must have exactly fifteen values, with position i holding field kKeys[i]. Missing
    // trailing values are not allowed.
    if (doc->size() != 15) return unexpected(std::string("a record array holds fifteen values"));
    for (int i = 0; i < 15; ++i) f[i] = &(*doc)[static_cast<std::size_t>(i)];
  } else {
    return unexpected(std::string("a record is an object or an array"));
  }

  auto required_text = [&](int i, std::string& out) -> Result<void> {
    if (f[i] == nullptr) return unexpected("missing field `" + std::string(kKeys[i]) + "`");
    if (!f[i]->is_string()) return unexpected(bad(kKeys[i], "a string"));
    out = f[i]->get<std::string>();
    return {};
  };
  auto required_count = [&](int i, uint64_t& out) -> Result<void> {
    if (f[i] == nullptr) return unexpected("missing field `" + std::string(kKeys[i]) + "`");
    auto n = json_u64(*f[i]);
    if (!n) return unexpected(bad(kKeys[i], "an unsigned integer"));
    out = *n;
    return {};
  };
  auto optional_text = [&](int i, std::optional<std::string>& out) -> Result<void> {
    if (f[i] == nullptr || f[i]->is_null()) return {};
    if (!f[i]->is_string()) return unexpected(bad(kKeys[i], "a string or null"));
    out = f[i]->get<std::string>();
    return {};
  };
  auto optional_count = [&](int i, std::optional<uint64_t>& out) -> Result<void> {
    if (f[i] == nullptr || f[i]->is_null()) return {};
    auto n = json_u64(*f[i]);
    if (!n) return unexpected(bad(kKeys[i], "an unsigned integer or null"));
    out = *n;
    return {};
  };

  CallRecord r;
  // Every check runs in order when the array is built, and the first failure in kKeys order is the
  // one reported.
  Result<void> steps[] = {
      required_text(0, r.id),
      required_text(1, r.session_id),
      required_count(2, r.prompt_length),
      required_count(3, r.response_length),
      optional_text(4, r.prompt_preview),
      optional_text(5, r.prompt_full),
      optional_text(6, r.model),
      optional_count(7, r.input_tokens),
      optional_count(8, r.output_tokens),
      required_count(9, r.started_at),
      optional_count(10, r.completed_at),
      required_text(11, r.status),
      optional_text(12, r.error),
      optional_text(13, r.raw_transcript),
  };
  for (auto& s : steps) {
    if (!s) return unexpected(s.error());
  }
  // The cost accepts any JSON number, integers and negative values included, and reads it as a
  // double.
  if (f[14] != nullptr && !f[14]->is_null()) {
    if (!f[14]->is_number()) return unexpected(bad(kKeys[14], "a number or null"));
    r.cost_avoided_usd = f[14]->get<double>();
  }
  return r;
}

std::string format_cost_total(double total) {
  return format_double_fixed(total);
}

std::optional<double> parse_cost_total(std::string_view text) {
  // [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits]
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  bool negative = false;
  // The sign is consumed here and parsing resumes at `body`, so from_chars only ever sees an
  // unsigned text. Example: "-1.5e2" reads 150 from "1.5e2" and returns −150.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t body = i;
  std::size_t whole = digits();
  std::size_t frac = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    frac = digits();
  }
  // At least one digit is needed on one side of the point, so ".5" and "5." pass but "." and ""
  // fail.
  if (whole + frac == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Any trailing character, white space included, is rejected; the loader trims before calling
  // this.
  if (i != text.size()) return std::nullopt;

  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data() + body, text.data() + text.size(), v, std::chars_format::general);
  // Out of range is unreadable: too large has no finite total, and too small
  // would read as zero anyway.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

CallRecordFiles::CallRecordFiles(fs::path dir, CallRecordLimits limits)
    : dir_(std::move(dir)), limits_(limits) {}

void CallRecordFiles::record(const CallRecord& r, std::optional<double> cost) {
  std::lock_guard lock(mu_);
  // Only a finite, positive cost changes the total.
  const bool adds = cost && std::isfinite(*cost) && *cost > 0;
  // The total is taken before this call's line is on file: a missing total
  // rebuilt from the call records afterwards would count the cost twice
  // (also when the rebuilt total could not be written, as in a folder that
  // does not exist yet).
  const double before = adds ? load_total_locked() : 0;
  append_locked(r);
  // The new total is stored only after the record line has been appended.
  if (adds) store_total_locked(before + *cost);
}

void CallRecordFiles::append(const CallRecord& r) {
  std::lock_guard lock(mu_);
  append_locked(r);
}

double CallRecordFiles::load_total() {
  std::lock_guard lock(mu_);
  return load_total_locked();
}

void CallRecordFiles::append_locked(const CallRecord& r) {
  (void)files::create_dirs_private(dir_);
  const fs::path path = recent_calls_path();
  std::string line = call_record_line(r);
  line += '\n';
  // After a torn last line, start on a line of our own so this record
  // is not glued to the fragment.
  if (ends_without_newline(path)) line.insert(line.begin(), '\n');
  (void)files::append_private(path, line);

  struct stat st {};
  // Trimming happens only when stat succeeds and the size is over the limit.
  if (::stat(path.c_str(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) <= limits_.max_file_bytes) {
    return;
  }
  auto text = files::read_file(path);
  if (!text) return;
  // Lines that no reader could use (torn, not UTF-8, not a record) are
  // dropped here so that they cannot stop the file from shrinking.
  std::vector<std::string_view> kept;
  for (std::string_view l : split_lines(*text)) {
    // Example: with keep_lines 3 and five valid records, only the last three are written back, in
    // their original order.
    if (is_content_line(l) && parse_call_record(l)) kept.push_back(l);
  }
  std::size_t from = kept.size() > limits_.keep_lines ? kept.size() - limits_.keep_lines : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += '\n';
    out += kept[i];
  }
  // Ends with a line feed, so the next append does not see a torn last line.
  out += '\n';
  (void)files::write_private(path, out);
}

void CallRecordFiles::write_total_locked(double total) {
  std::string text = format_cost_total(total);
  text += '\n';
  (void)files::replace_private(lifetime_total_path(), text, dir_ / kLifetimeTotalTmpFileName);
}

double CallRecordFiles::load_total_locked() {
  const fs::path path = lifetime_total_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No total yet: rebuild it from the call records still on file.
    double sum = 0;
    if (auto text = files::read_file(recent_calls_path())) {
      for (std::string_view l : split_lines(*text)) {
        if (!is_content_line(l)) continue;
        // The line is trimmed before parsing, so record lines with white space around them still
        // count toward the rebuilt total.
        auto rec = parse_call_record(utf8::trim(l));
        if (!rec || !rec->cost_avoided_usd) continue;
        double c = *rec->cost_avoided_usd;
        // Applies the same rule as record: costs that are non-finite or not positive are left out.
        if (std::isfinite(c) && c > 0) sum += c;
      }
    }
    // Writes the rebuilt sum, so later loads read the file instead of scanning the records again.
    write_total_locked(sum);
    return sum;
  }
  auto text = files::read_file(path);
  // An unreadable total, or one that is not valid UTF-8 or does not parse, reads as 0.
  if (!text || !utf8::is_valid(*text)) return 0;
  return parse_cost_total(utf8::trim(*text)).value_or(0.0);
}

void CallRecordFiles::store_total_locked(double total) {
  (void)files::create_dirs_private(dir_);
  write_total_locked(total);
  ::chmod(lifetime_total_path().c_str(), 0600);
}

void CallRecordFiles::clear() {
  std::lock_guard lock(mu_);
  // O_TRUNC without O_CREAT empties an existing file but never creates a missing one.
  int fd = ::open(recent_calls_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  // The total is reset to 0 whether or not the records file existed.
  write_total_locked(0);
}

std::vector<CallRecord> CallRecordFiles::load_recent(std::size_t limit) const {
  std::lock_guard lock(mu_);
  auto text = files::read_file(recent_calls_path());
  if (!text) return {};
  std::vector<std::string_view> lines;
  for (std::string_view l : split_lines(*text)) {
    if (is_content_line(l)) lines.push_back(l);
  }
  // The limit is applied to content lines before parsing. Example: limit 10 with one unparseable
  // line among the last ten returns nine records.
  std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
  std::vector<CallRecord> out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (auto r = parse_call_record(lines[i])) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace wm
