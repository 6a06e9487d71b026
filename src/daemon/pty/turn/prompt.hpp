#pragma once
// A request rendered as the one text the CLI takes per turn, in the XML or the
// legacy layout, with image, document and file blocks written to attachment
// files that the text references as "@<path>". Every client text in it is
// cleaned and made literal for the CLI (literal_text.hpp), piece by piece,
// and the whole prompt then line by line, so those mentions are the only
// input the CLI acts on and it has nothing left to drop.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

struct RenderedPrompt {
  std::string text;
  std::vector<std::filesystem::path> attachments;  // in the order written
};

// The render mode that selects the XML layout (exact match).
inline constexpr std::string_view kXmlRenderMode = "xml_messages_v1";

// "brackwater-attachments" in TMPDIR (when set and not empty), else in "/tmp".
std::filesystem::path attachments_dir();

// True for "bw-attachment-<lower-case uuid v4>.<extension we write>". The only
// names our clean-ups ever delete.
bool is_attachment_file_name(std::string_view name);

// Opens the attachments folder for writing: creates it 0700 when missing and
// refuses one that is not a real folder owned by this user (a wider mode on our
// own folder is narrowed to 0700). Returns a close-on-exec descriptor.
Result<int> open_attachments_dir(const std::filesystem::path& dir);

// Never fails: a block that cannot be rendered (bad Base64, folder refused,
// write failed) is dropped.
RenderedPrompt render_prompt(const CreateParams& params,
                             const std::optional<std::string>& render_mode);
// The same with the attachments folder given (tests).
RenderedPrompt render_prompt(const CreateParams& params,
                             const std::optional<std::string>& render_mode,
                             const std::filesystem::path& attachments_folder);

// One message's content as text; attachment paths written are appended.
std::string render_message_content(const CreateMessage& message,
                                   std::vector<std::filesystem::path>& attachments,
                                   const std::filesystem::path& attachments_folder);

// Deletes the given attachment files: only regular files (never following a
// link) whose name is one of ours. Failures are ignored.
void delete_attachments(const std::vector<std::filesystem::path>& paths);

}  // namespace wm
