/*
 * Turns the request's system text and messages into one prompt text for the CLI, along with the
 * files it wrote for attachments. Image, document and file blocks are base64-decoded into new
 * files in a private folder and named in the text as "@<path>". All client text goes through
 * literal_text or literal_json, so those mentions are the only "@" the CLI acts on, and the whole
 * prompt then goes through literal_prompt. render_prompt picks between an XML-tagged layout and a
 * legacy "User:/Assistant:" layout. The written paths come back in RenderedPrompt.attachments;
 * delete_attachments removes only paths whose file names match the pattern written here.
 */
#include "daemon/pty/turn/prompt.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/pty/turn/literal_text.hpp"

namespace wm {

namespace fs = std::filesystem;

namespace {

// Every attachment file name starts with this; is_attachment_file_name checks it before anything
// is deleted.
constexpr std::string_view kAttachmentPrefix = "bw-attachment-";

struct MediaExtension {
  std::string_view media_type;
  std::string_view extension;
};

// "image/jpeg" and "image/jpg" both give "jpg"; is_our_extension accepts exactly these extensions
// plus the fallback, so any name written here passes its check.
constexpr std::array<MediaExtension, 9> kMediaExtensions{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/jpg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"application/pdf", "pdf"},
    {"application/json", "json"},
}};

constexpr std::string_view kFallbackExtension = "bin";

// The media type must match exactly, including case: "image/PNG" or a missing media_type gives
// "bin".
std::string_view extension_for(const Json& source) {
  const std::string* media = json_string(source, "media_type");
  if (media) {
    for (const auto& m : kMediaExtensions) {
      if (*media == m.media_type) return m.extension;
    }
  }
  return kFallbackExtension;
}

bool is_our_extension(std::string_view ext) {
  if (ext == kFallbackExtension) return true;
  for (const auto& m : kMediaExtensions) {
    if (ext == m.extension) return true;
  }
  return false;
}

// Lower-case hyphenated UUID of version 4, as new_uuid_v4 writes it.
bool is_uuid_v4_text(std::string_view s) {
  // For example, "3f2a…-…-4…" passes only with hyphens at 8, 13, 18 and 23 and '4' at 14, the
  // version digit; upper-case hex is refused.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4';
}

// Closes the descriptor on every return path, so write_attachment never leaks the folder
// descriptor.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes one decoded block as a new file in the private folder; the path on
// success.
std::optional<fs::path> write_attachment(const fs::path& folder, std::string_view extension,
                                         std::string_view bytes) {
  auto dir = open_attachments_dir(folder);
  if (!dir) return std::nullopt;
  FdGuard dir_guard{*dir};
  std::string name = std::string(kAttachmentPrefix) + new_uuid_v4() + "." + std::string(extension);
  // O_EXCL fails instead of overwriting an existing name, and O_NOFOLLOW refuses a link placed at
  // that name; the file is readable only by its owner.
  int fd = ::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = static_cast<bool>(files::write_all(fd, bytes));
  // A failed close counts as a failed write, and the partial file is unlinked, so no half-written
  // attachment is left behind.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlinkat(*dir, name.c_str(), 0);
    return std::nullopt;
  }
  // The path is built from `folder`, so it is absolute only when `folder` is, which
  // attachments_dir ensures.
  return folder / name;
}

// Any missing source or data, bad base64 or failed write gives none, and render_content then
// leaves the block out. The path is recorded only after the file is fully written. The mention is
// not made literal, so the CLI reads the file.
std::optional<std::string> render_attachment(const Json& block, std::vector<fs::path>& attachments,
                                             const fs::path& folder) {
  const Json* source = json_member(block, "source");
  if (!source || !source->is_object()) return std::nullopt;
  const std::string* data = json_string(*source, "data");
  if (!data) return std::nullopt;
  auto bytes = base64::decode(*data);
  if (!bytes) return std::nullopt;
  auto path = write_attachment(folder, extension_for(*source), *bytes);
  if (!path) return std::nullopt;
  attachments.push_back(*path);
  return "@" + path->string();
}

// One block as a piece of the message's text. Client text is made literal
// for the CLI; only our own attachment mentions stay "@<path>".
struct Piece {
  std::string text;
  // Set only for pieces made by render_attachment; render_content reports whether the first and
  // last pieces are mentions.
  bool mention = false;
};

std::optional<Piece> render_block(const Json& block, std::vector<fs::path>& attachments,
                                  const fs::path& folder) {
  const std::string* type = json_string(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    const std::string* text = json_string(block, "text");
    if (!text) return std::nullopt;
    return Piece{pty::literal_text(*text)};
  }
  if (*type == "tool_use") {
    // A missing id or name becomes "?" and a missing input becomes {}. literal_json escapes each
    // "@" and each character that cleaning would drop, keeping the JSON valid.
    Json call = Json::object();
    const std::string* id = json_string(block, "id");
    const std::string* name = json_string(block, "name");
    const Json* input = json_member(block, "input");
    call["id"] = id ? *id : std::string("?");
    call["input"] = input ? *input : Json::object();
    call["name"] = name ? *name : std::string("?");
    return Piece{"<tool_call>" + pty::literal_json(dump_json(call)) + "</tool_call>"};
  }
  if (*type == "tool_result") {
    const std::string* id = json_string(block, "tool_use_id");
    auto is_error = json_bool(block, "is_error");
    const Json* content = json_member(block, "content");
    std::string result;
    if (content) {
      // Non-string content, such as an array of blocks, is written as escaped JSON and not
      // rendered block by block, so images inside a tool result get no file.
      result = content->is_string() ? pty::literal_text(content->get<std::string>())
                                    : pty::literal_json(dump_json(*content));
    }
    // With is_error true this gives, for example, "[tool_result for t1 (error)]: boom"; a missing
    // is_error counts as false.
    return Piece{"[tool_result for " + pty::literal_text(id ? *id : std::string("?")) +
                 (is_error.value_or(false) ? " (error)" : "") + "]: " + result};
  }
  if (*type == "image" || *type == "document" || *type == "file") {
    auto mention = render_attachment(block, attachments, folder);
    if (!mention) return std::nullopt;
    return Piece{std::move(*mention), true};
  }
  // Blocks of any other type are left out of the message.
  return std::nullopt;
}

// A message's content, and whether it begins or ends with one of our
// attachment mentions.
struct Content {
  std::string text;
  bool mention_first = false;
  bool mention_last = false;
};

Content render_content(const CreateMessage& message, std::vector<fs::path>& attachments,
                       const fs::path& folder) {
  const Json& content = message.content;
  // Plain string content has no pieces, so both mention flags stay false.
  if (content.is_string()) return {pty::literal_text(content.get<std::string>())};
  if (!content.is_array()) return {};
  std::vector<Piece> pieces;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    auto piece = render_block(block, attachments, folder);
    if (piece) pieces.push_back(std::move(*piece));
  }
  Content out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Pieces are joined by line feeds: a text "see" followed by an image gives
    // "see\n@/…/bw-attachment-….png", with mention_last true.
    if (i > 0) out.text += "\n";
    out.text += pieces[i].text;
  }
  out.mention_first = !pieces.empty() && pieces.front().mention;
  out.mention_last = !pieces.empty() && pieces.back().mention;
  return out;
}

// Cleaned before it is trimmed, so blank space the cleaning uncovers goes too.
std::string trimmed_system(const CreateParams& params) {
  if (!params.system) return {};
  return pty::literal_text(utf8::trim(pty::clean_text(*params.system)));
}

bool is_assistant(const CreateMessage& m) {
  return m.role == "assistant";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

RenderedPrompt render_xml(const CreateParams& params, const fs::path& folder) {
  RenderedPrompt out;
  std::vector<std::string> parts;
  std::string system = trimmed_system(params);
  if (!system.empty()) parts.push_back("<system>\n" + system + "\n</system>");
  const auto& msgs = params.messages;
  // Only the messages before the last form the history; with a single message, there is none.
  if (msgs.size() >= 2) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
      Content content = render_content(msgs[i], out.attachments, folder);
      // An assistant message that renders blank is skipped; a blank user message is kept.
      if (is_assistant(msgs[i]) && utf8::trim(content.text).empty()) continue;
      // The CLI reads "@<path>" only as a word of its own: a line feed keeps
      // the tags off our mentions.
      entries.push_back("<message role=\"" +
                        std::string(is_assistant(msgs[i]) ? "assistant" : "user") + "\">" +
                        (content.mention_first ? "\n" : "") + content.text +
                        (content.mention_last ? "\n" : "") + "</message>");
    }
    if (!entries.empty()) {
      parts.push_back("<conversation_history>\n" + join(entries, "\n") +
                      "\n</conversation_history>");
    }
  }
  // With no messages, the current message tags enclose an empty line.
  std::string current =
      msgs.empty() ? std::string() : render_message_content(msgs.back(), out.attachments, folder);
  parts.push_back("<current_user_message>\n" + current + "\n</current_user_message>");
  // literal_prompt runs on the joined text, so its start, end and image-line rules apply to the
  // final prompt, not to each part.
  out.text = pty::literal_prompt(join(parts, "\n\n"));
  return out;
}

RenderedPrompt render_legacy(const CreateParams& params, const fs::path& folder) {
  RenderedPrompt out;
  std::string system = trimmed_system(params);
  std::string prefix;
  if (!system.empty()) prefix = "Please respond per these guidelines: " + system + "\n\n";
  const auto& msgs = params.messages;
  // With no messages, the prompt is only the guidelines prefix, which may be empty.
  if (msgs.empty()) {
    out.text = pty::literal_prompt(prefix);
    return out;
  }
  if (msgs.size() == 1) {
    out.text =
        pty::literal_prompt(prefix + render_message_content(msgs[0], out.attachments, folder));
    return out;
  }
  std::string header = prefix + "Conversation so far:\n";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    std::string content = render_message_content(msgs[i], out.attachments, folder);
    if (is_assistant(msgs[i]) && utf8::trim(content).empty()) continue;
    lines.push_back(std::string(is_assistant(msgs[i]) ? "Assistant" : "User") + ": " + content);
  }
  std::string last = render_message_content(msgs.back(), out.attachments, folder);
  // Gives "Conversation so far:\nUser: …\n\nAssistant: …\n\nUser (this turn): …", after any
  // guidelines prefix.
  out.text = pty::literal_prompt(header + join(lines, "\n\n") + "\n\nUser (this turn): " + last);
  return out;
}

}  // namespace

fs::path attachments_dir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  // The CLI runs in another working folder: "@<path>" must not be relative.
  std::error_code ec;
  fs::path abs = fs::absolute(base, ec);
  // If the path cannot be made absolute, the base is used as it stands.
  if (!ec) base = abs;
  return base / "brackwater-attachments";
}

bool is_attachment_file_name(std::string_view name) {
  // After the prefix come 36 UUID characters, a dot and a non-empty extension, hence the minimum
  // of 38.
  if (name.substr(0, kAttachmentPrefix.size()) != kAttachmentPrefix) return false;
  name.remove_prefix(kAttachmentPrefix.size());
  if (name.size() < 38 || name[36] != '.') return false;
  return is_uuid_v4_text(name.substr(0, 36)) && is_our_extension(name.substr(37));
}

Result<int> open_attachments_dir(const fs::path& dir) {
  // An error here is ignored; the mkdir below reports when the folder still cannot be made.
  if (dir.has_parent_path()) (void)files::create_dirs_private(dir.parent_path());
  // A folder that already exists is accepted here and then checked below: it must be a real
  // folder, owned by this user, and private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected("cannot create " + dir.string() + ": " + files::errno_text(errno));
  }
  // O_NOFOLLOW: a link planted in place of the folder is refused, not followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return unexpected("cannot open " + dir.string() + ": " + files::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return unexpected(dir.string() + " is not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return unexpected(dir.string() + " is owned by another user");
  }
  // The mode is changed only when it differs from 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return unexpected("cannot make " + dir.string() + " private: " + files::errno_text(err));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

std::string render_message_content(const CreateMessage& message, std::vector<fs::path>& attachments,
                                   const fs::path& folder) {
  return render_content(message, attachments, folder).text;
}

RenderedPrompt render_prompt(const CreateParams& params,
                             const std::optional<std::string>& render_mode) {
  return render_prompt(params, render_mode, attachments_dir());
}

RenderedPrompt render_prompt(const CreateParams& params,
                             const std::optional<std::string>& render_mode,
                             const fs::path& attachments_folder) {
  // Any other mode, including none, gives the legacy layout.
  if (render_mode && *render_mode == kXmlRenderMode) return render_xml(params, attachments_folder);
  return render_legacy(params, attachments_folder);
}

void delete_attachments(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    // lstat does not follow links, so only regular files with our name pattern are unlinked;
    // failures are ignored.
    if (!is_attachment_file_name(p.filename().string())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(p.c_str());
  }
}

}  // namespace wm
