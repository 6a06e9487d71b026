/*
 * Keeps the list of spawned CLI processes in a JSON file and changes it only by whole-file
 * read-modify-write under the instance's mutex. Each change (record, remove, modify) reads the
 * file through read_locked, edits the vector and writes the whole list back through write_locked,
 * while read returns the parsed list alone. A file that is missing, not UTF-8 or fails to parse
 * reads as an empty list, so the next change replaces it with just the new state. Entries go out
 * through serialize_pid_registry and come back through parse_pid_registry, which also accepts a
 * compact array per entry.
 */
#include "daemon/state/pid_registry.hpp"

#include <algorithm>
#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/orphans.hpp"
#include "daemon/state/settings.hpp"

namespace wm {

namespace {

// Takes one entry from either form: an object, read by member name so order and extra members
// don't matter, or an array in the fixed order pid, comm, startedAt, runId, procStartTicks. Each
// form first only sets the shared pointers, and the type checks below run once for both, so both
// forms give the same error texts.
Result<PidEntry> entry_from(const Json& v) {
  const Json* pid = nullptr;
  const Json* comm = nullptr;
  const Json* started = nullptr;
  const Json* run = nullptr;
  const Json* ticks = nullptr;
  if (v.is_object()) {
    pid = json_member(v, "pid");
    comm = json_member(v, "comm");
    started = json_member(v, "startedAt");
    run = json_member(v, "runId");
    ticks = json_member(v, "procStartTicks");
    // Only pid, comm and startedAt are required here; a missing runId or procStartTicks leaves its
    // pointer null and the field empty.
    if (pid == nullptr) return unexpected(std::string("missing field `pid`"));
    if (comm == nullptr) return unexpected(std::string("missing field `comm`"));
    if (started == nullptr) return unexpected(std::string("missing field `startedAt`"));
  } else if (v.is_array()) {
    // The array form always has a runId slot at index 3, possibly null, and procStartTicks only as
    // a fifth value: [41,"x",1000,null] gives an entry with no run id and no start time.
    if (v.size() != 4 && v.size() != 5) {
      return unexpected(std::string("an entry array holds four or five values"));
    }
    pid = &v[0];
    comm = &v[1];
    started = &v[2];
    run = &v[3];
    if (v.size() == 5) ticks = &v[4];
  } else {
    return unexpected(std::string("an entry is an object or an array"));
  }
  PidEntry e;
  auto p = json_u64(*pid);
  // A pid above 4294967295 is rejected rather than cut to 32 bits, so 4294967296 fails instead of
  // becoming pid 0.
  if (!p || *p > std::numeric_limits<uint32_t>::max()) {
    return unexpected(std::string("`pid` is not a 32-bit unsigned integer"));
  }
  e.pid = static_cast<uint32_t>(*p);
  if (!comm->is_string()) return unexpected(std::string("`comm` is not a string"));
  e.comm = comm->get<std::string>();
  auto s = json_u64(*started);
  if (!s) return unexpected(std::string("`startedAt` is not an unsigned integer"));
  e.started_at = *s;
  // A null runId counts the same as a missing one and leaves run_id empty, which the reapers treat
  // as another run's entry.
  if (run != nullptr && !run->is_null()) {
    if (!run->is_string()) return unexpected(std::string("`runId` is not a string"));
    e.run_id = run->get<std::string>();
  }
  if (ticks != nullptr && !ticks->is_null()) {
    auto t = json_u64(*ticks);
    if (!t) return unexpected(std::string("`procStartTicks` is not an unsigned integer"));
    e.start_ticks = *t;
  }
  return e;
}

}  // namespace

// Members go out in a fixed order; comm and runId pass through dump_json so quotes and control
// characters are escaped, while numbers are written as digits. An entry without start_ticks leaves
// the member out, which entry_from reads back as none.
std::string serialize_pid_registry(const std::vector<PidEntry>& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"pid\":" + std::to_string(e.pid);
    out += ",\"comm\":" + dump_json(Json(e.comm));
    out += ",\"startedAt\":" + std::to_string(e.started_at);
    out += ",\"runId\":" + (e.run_id ? dump_json(Json(*e.run_id)) : std::string("null"));
    if (e.start_ticks) out += ",\"procStartTicks\":" + std::to_string(*e.start_ticks);
    out += '}';
  }
  out += ']';
  return out;
}

// One bad entry fails the whole parse, with no partial list; read_locked turns that failure into
// an empty list.
Result<std::vector<PidEntry>> parse_pid_registry(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return unexpected(doc.error());
  if (!doc->is_array()) return unexpected(std::string("the registry is not a JSON array"));
  std::vector<PidEntry> out;
  out.reserve(doc->size());
  for (const auto& v : *doc) {
    auto e = entry_from(v);
    if (!e) return unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The function-local static is built once, on the first call, even with concurrent callers, so
// every caller in this process gets the same id.
const std::string& process_run_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

// An empty function object falls back to the wall clock or the /proc reader, so a caller can
// replace only one of them.
PidRegistry::PidRegistry(fs::path dir, std::string run_id, NowMs now_ms, StartTicks start_ticks)
    : dir_(std::move(dir)),
      run_id_(std::move(run_id)),
      now_ms_(now_ms ? std::move(now_ms) : NowMs(unix_time_ms)),
      start_ticks_(start_ticks ? std::move(start_ticks) : StartTicks(process_start_ticks)) {}

// The caller must hold mu_. A file that can't be read, isn't UTF-8 or doesn't parse gives an empty
// list, which the next write then replaces.
std::vector<PidEntry> PidRegistry::read_locked() const {
  auto text = files::read_file(path());
  if (!text || !utf8::is_valid(*text)) return {};
  auto entries = parse_pid_registry(*text);
  if (!entries) return {};
  return std::move(*entries);
}

// The caller must hold mu_. The folder is created on every write, so a deleted settings folder
// comes back with the next change.
void PidRegistry::write_locked(const std::vector<PidEntry>& entries) const {
  // Failures are dropped: the next change rewrites the whole list.
  if (!files::create_dirs_private(dir_)) return;
  (void)files::write_private(path(), serialize_pid_registry(entries));
}

void PidRegistry::record(uint32_t pid, std::string comm) {
  // Read before the lock: the process is ours and alive during the spawn.
  const std::optional<uint64_t> start_ticks = start_ticks_(pid);
  std::lock_guard lock(mu_);
  auto entries = read_locked();
  // Dropping any older entry of the same pid first means a reused pid's stale entry is replaced by
  // the new process's, not kept beside it.
  std::erase_if(entries, [pid](const PidEntry& e) { return e.pid == pid; });
  // Stamped with this registry's clock and run id and appended, so file order follows record
  // order.
  entries.push_back(PidEntry{pid, std::move(comm), now_ms_(), run_id_, start_ticks});
  write_locked(entries);
}

void PidRegistry::remove(uint32_t pid) {
  std::lock_guard lock(mu_);
  auto entries = read_locked();
  std::erase_if(entries, [pid](const PidEntry& e) { return e.pid == pid; });
  write_locked(entries);
}

// `fn` runs with mu_ held, so record and remove from other threads wait for the whole reaper pass;
// if `fn` throws, write_locked is never reached and the file is left as it was.
void PidRegistry::modify(const std::function<void(std::vector<PidEntry>&)>& fn) {
  std::lock_guard lock(mu_);
  auto entries = read_locked();
  fn(entries);
  write_locked(entries);
}

std::vector<PidEntry> PidRegistry::read() const {
  std::lock_guard lock(mu_);
  return read_locked();
}

// Built with new and never deleted, so the registry is never destroyed at exit; the settings
// folder is resolved once, on the first call.
PidRegistry& pid_registry() {
  static PidRegistry* registry = new PidRegistry(settings_dir(), process_run_id());
  return *registry;
}

}  // namespace wm
