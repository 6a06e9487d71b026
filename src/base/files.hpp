#pragma once
// File helpers. Files holding secrets or user content are created 0600 from
// the start; the daemon's folders 0700. Replacements go through a sibling temp
// file and rename; appends are one write each.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wm::files {

namespace fs = std::filesystem;

// Creates `dir` and missing parents with mode 0700 (existing ones are left as
// they are). An empty path means the working folder: success.
Result<void> create_dirs_private(const fs::path& dir);

// Reads a whole file. Error text is the OS error ("No such file or directory").
Result<std::string> read_file(const fs::path& path);
bool exists(const fs::path& path);

// Writes `data` in place: O_CREAT|O_TRUNC with mode 0600 (new files), then
// fchmod 0600 (existing ones).
Result<void> write_private(const fs::path& path, std::string_view data);

// Writes `data` to `tmp` (created 0600), fsyncs it, renames it over `path`.
// `tmp` defaults to `path` with ".tmp" appended; it must be in the same folder.
Result<void> replace_private(const fs::path& path, std::string_view data, const fs::path& tmp = {});

// Writes `data` to a new file `tmp` (a stale one is removed first; created
// with O_EXCL|O_NOFOLLOW, mode 0600) and fsyncs it, ready to be renamed over
// its target. On failure nothing is left under `tmp`.
Result<void> write_temp_private(const fs::path& tmp, std::string_view data);

// Appends `data` with one write(2) (O_APPEND, created 0600).
Result<void> append_private(const fs::path& path, std::string_view data);

std::string errno_text(int err);

// Writes all of `data` to `fd`, retrying partial writes and EINTR.
Result<void> write_all(int fd, std::string_view data);

}  // namespace wm::files
