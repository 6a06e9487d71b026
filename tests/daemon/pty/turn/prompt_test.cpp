/*
 * Checks render_prompt, which turns a request's system text and messages into one prompt for the
 * CLI in either the XML layout (mode exactly "xml_messages_v1") or the legacy layout. It also
 * writes base64 image, document and file blocks as attachment files in a given folder and mentions
 * each as "@path". The tests build requests with small helpers and compare whole texts. They
 * inspect file modes with lstat, pin down which names is_attachment_file_name accepts and which
 * paths delete_attachments removes, and check that client text is escaped wherever it lands, so
 * the only word-start at signs left are the daemon's own attachment mentions.
 */
#include "daemon/pty/turn/prompt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

namespace fs = std::filesystem;

// Parses the content from JSON text, so a case can give a string, an array of blocks, an object or
// null, as the table's rows need.
CreateMessage msg(std::string role, const char* content_json) {
  return CreateMessage{std::move(role), Json::parse(content_json)};
}

// Content as a plain JSON string, the form most rows use.
CreateMessage text_msg(std::string role, std::string text) {
  return CreateMessage{std::move(role), Json(std::move(text))};
}

// A nullopt system means the request carries no system text at all, which differs from blank text
// only in the input; both render the same.
CreateParams params(std::optional<std::string> system, std::vector<CreateMessage> messages) {
  CreateParams p;
  p.system = std::move(system);
  p.messages = std::move(messages);
  return p;
}

// Only this exact spelling selects the XML layout: the table shows that capitals, "xml" and an
// empty string all fall back to legacy, as nullopt does.
const std::optional<std::string> kXml = std::string("xml_messages_v1");
const std::optional<std::string> kLegacy = std::nullopt;

// `want` is the whole rendered text, compared byte for byte.
struct RenderCase {
  const char* name;
  CreateParams params;
  std::optional<std::string> mode;
  std::string want;
};

// In both layouts the last message is the current one whatever its role, and the earlier ones are
// history. Blank system text and blank assistant messages are left out, while an empty user
// message is kept. Roles other than exactly "assistant" render as the user.
TEST(RenderPrompt, LayoutsAsTable) {
  // Traced: XML puts S in system, A and B in conversation_history, C in current_user_message;
  // legacy gives "User: A", "Assistant: B", then "User (this turn): C".
  const auto sabc =
      params("S", {text_msg("user", "A"), text_msg("assistant", "B"), text_msg("user", "C")});
  const RenderCase cases[] = {
      {"xml worked example", sabc, kXml,
       "<system>\nS\n</system>\n\n<conversation_history>\n<message role=\"user\">A</message>\n"
       "<message role=\"assistant\">B</message>\n</conversation_history>\n\n"
       "<current_user_message>\nC\n</current_user_message>"},
      {"legacy worked example", sabc, kLegacy,
       "Please respond per these guidelines: S\n\nConversation so far:\nUser: A\n\nAssistant: B\n\n"
       "User (this turn): C"},
      {"xml empty", params(std::nullopt, {}), kXml,
       "<current_user_message>\n\n</current_user_message>"},
      {"legacy empty", params(std::nullopt, {}), kLegacy, ""},
      {"legacy system only", params("  S  ", {}), kLegacy,
       "Please respond per these guidelines: S\n\n"},
      {"xml one message, blank system", params("   ", {text_msg("user", " hi ")}), kXml,
       "<current_user_message>\n hi \n</current_user_message>"},
      {"legacy one message, trimmed system", params("\n S\t", {text_msg("user", " hi ")}), kLegacy,
       "Please respond per these guidelines: S\n\n hi "},
      {"mode in capitals is legacy", params(std::nullopt, {text_msg("user", "x")}),
       std::string("XML_MESSAGES_V1"), "x"},
      {"mode xml is legacy", params(std::nullopt, {text_msg("user", "x")}), std::string("xml"),
       "x"},
      {"empty mode is legacy", params(std::nullopt, {text_msg("user", "x")}), std::string(""), "x"},
      {"xml: blank assistant left out, empty user kept",
       params(std::nullopt,
              {text_msg("assistant", "  "), text_msg("user", ""), text_msg("user", "q")}),
       kXml,
       "<conversation_history>\n<message role=\"user\"></message>\n</conversation_history>\n\n"
       "<current_user_message>\nq\n</current_user_message>"},
      {"legacy: blank assistant left out, empty user kept",
       params(std::nullopt,
              {text_msg("assistant", "  "), text_msg("user", ""), text_msg("user", "q")}),
       kLegacy, "Conversation so far:\nUser: \n\nUser (this turn): q"},
      {"xml: every earlier message left out",
       params(std::nullopt, {text_msg("assistant", " "), text_msg("user", "q")}), kXml,
       "<current_user_message>\nq\n</current_user_message>"},
      {"legacy: every earlier message left out",
       params(std::nullopt, {text_msg("assistant", " "), text_msg("user", "q")}), kLegacy,
       "Conversation so far:\n\n\nUser (this turn): q"},
      {"last message is current even as assistant",
       params(std::nullopt, {text_msg("user", "q"), text_msg("assistant", "a")}), kXml,
       "<conversation_history>\n<message role=\"user\">q</message>\n</conversation_history>\n\n"
       "<current_user_message>\na\n</current_user_message>"},
      {"other roles render as the user",
       params(std::nullopt,
              {text_msg("Assistant", "a"), text_msg("system", "s"), text_msg("user", "q")}),
       kLegacy, "Conversation so far:\nUser: a\n\nUser: s\n\nUser (this turn): q"},
      {"object and null content are empty",
       params(std::nullopt, {msg("user", R"({"text":"x"})"), msg("user", "null")}), kLegacy,
       "Conversation so far:\nUser: \n\nUser (this turn): "},
      {"blocks joined with line feeds",
       params(std::nullopt, {msg("user",
                                 R"([{"type":"text","text":"one"},{"type":"text","text":""},
                       {"type":"thinking","thinking":"x"},"bare",{"text":"no type"},
                       {"type":7},{"type":"text","text":5},{"type":"text","text":"two"}])")}),
       kLegacy, "one\n\ntwo"},
      {"tool_use without members", params(std::nullopt, {msg("user", R"([{"type":"tool_use"}])")}),
       kLegacy, "<tool_call>{\"id\":\"?\",\"input\":{},\"name\":\"?\"}</tool_call>"},
      {"tool_use with members",
       params(std::nullopt,
              {msg("user",
                   R"([{"type":"tool_use","id":"t1","name":"get","input":{"b":1,"a":[true]}}])")}),
       kLegacy,
       "<tool_call>{\"id\":\"t1\",\"input\":{\"a\":[true],\"b\":1},\"name\":\"get\"}</tool_call>"},
      {"tool_result forms",
       params(std::nullopt,
              {msg("user",
                   R"([{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"boom"},
                       {"type":"tool_result","tool_use_id":"t2","is_error":"true","content":"ok"},
                       {"type":"tool_result","content":[{"type":"text","text":"hi"}]},
                       {"type":"tool_result","tool_use_id":"t3"}])")}),
       kLegacy,
       "[tool_result for t1 (error)]: boom\n[tool_result for t2]: ok\n"
       "[tool_result for ?]: [{\"text\":\"hi\",\"type\":\"text\"}]\n[tool_result for t3]: "},
  };
  // No row carries attachment data, so the folder is never needed and each row must come back with
  // no attachments.
  test::TempDir tmp;
  for (const auto& c : cases) {
    auto got = render_prompt(c.params, c.mode, tmp / "att");
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_TRUE(got.attachments.empty()) << c.name;
  }
}

// lstat reports a link itself rather than its target; masking with 07777 drops the file-type bits
// so the result compares directly with 0700 or 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// "aGVsbG8=" is "hello"; "iVBORw0KGgo=" the PNG signature.
TEST(RenderPrompt, AttachmentsWrittenPrivatelyAndRemoved) {
  // The folder's parent "deep" does not exist yet, so render_prompt has to create the path itself.
  test::TempDir tmp;
  const fs::path folder = tmp / "deep" / "brackwater-attachments";
  auto p = params(
      std::nullopt,
      {msg(
          "user",
          R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},
               {"type":"document","source":{"media_type":"application/x-thing","data":"aGVsbG8="}},
               {"type":"file","source":{"data":"aGVsbG8="}},
               {"type":"image","source":{"media_type":"image/png","data":"aGVs\nbG8="}},
               {"type":"image","source":{"type":"url","url":"https://example.invalid/a.png"}},
               {"type":"image","source":"aGVsbG8="},
               {"type":"text","text":"look"}])")});
  // Of the six non-text blocks, three give files: the PNG image, the document with an unknown
  // media type and the file with no media type. Data with a line feed, a url source and a bare
  // string source give none.
  auto got = render_prompt(p, kXml, folder);
  ASSERT_EQ(got.attachments.size(), 3u);
  // image/png maps to ".png"; the other two get ".bin".
  EXPECT_EQ(got.attachments[0].extension(), ".png");
  EXPECT_EQ(got.attachments[1].extension(), ".bin");
  EXPECT_EQ(got.attachments[2].extension(), ".bin");
  // Both .bin files hold "hello", yet each gets its own name.
  EXPECT_NE(got.attachments[1], got.attachments[2]);
  // Mentions come in block order, one per line, before the text block.
  EXPECT_EQ(got.text, "<current_user_message>\n@" + got.attachments[0].string() + "\n@" +
                          got.attachments[1].string() + "\n@" + got.attachments[2].string() +
                          "\nlook\n</current_user_message>");
  // The new folder is 0700 and every file 0600.
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const auto& a : got.attachments) {
    EXPECT_EQ(a.parent_path(), folder);
    EXPECT_TRUE(is_attachment_file_name(a.filename().string())) << a;
    EXPECT_EQ(mode_of(a), 0600u) << a;
  }
  // The PNG block's data decodes to the eight-byte PNG signature.
  EXPECT_EQ(test::read_raw(got.attachments[0]), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(test::read_raw(got.attachments[1]), "hello");
  // Only the three good blocks left files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);

  // Removing the files must leave none of them behind.
  delete_attachments(got.attachments);
  for (const auto& a : got.attachments) EXPECT_FALSE(files::exists(a)) << a;
}

TEST(RenderPrompt, ForeignFolderIsRefusedOwnFolderNarrowed) {
  test::TempDir tmp;
  const char* image = R"([{"type":"image","source":{"media_type":"image/gif","data":"aGVsbG8="}}])";
  auto p = params(std::nullopt, {msg("user", image)});

  // Our own folder with a wide mode is narrowed before use.
  fs::create_directory(tmp / "wide");
  ::chmod((tmp / "wide").c_str(), 0777);
  // A folder we own with mode 0777 is narrowed to 0700 and then used.
  auto got = render_prompt(p, kLegacy, tmp / "wide");
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_EQ(mode_of(tmp / "wide"), 0700u);

  // A link in place of the folder is refused: nothing lands behind it.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
  // With the folder refused, the image block, the message's only content, renders to nothing, so
  // the whole legacy text is empty.
  got = render_prompt(p, kLegacy, tmp / "link");
  EXPECT_TRUE(got.attachments.empty());
  EXPECT_EQ(got.text, "");
  // Nothing may be written through the link into its target.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

  // A plain file in place of the folder.
  test::write_raw(tmp / "plain", "x");
  // A regular file at the folder path gives no attachments either.
  EXPECT_TRUE(render_prompt(p, kLegacy, tmp / "plain").attachments.empty());

  // Someone else's folder (only root can set that up here).
  if (::geteuid() == 0) {
    // Only root may chown to uid 65534, so this part runs just as root.
    fs::create_directory(tmp / "theirs");
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(render_prompt(p, kLegacy, tmp / "theirs").attachments.empty());
    EXPECT_TRUE(fs::is_empty(tmp / "theirs"));
  }
}

// Rows show the accepted form: "bw-attachment-", a lowercase UUID whose third group begins with 4,
// then one extension from a set that includes png, bin and json. Capitals, a different version
// digit, a short group, a second extension, no extension or a leading character all fail.
TEST(RenderPrompt, AttachmentNamePredicate) {
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.png", true},
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.bin", true},
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.json", true},
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.exe", false},
      {"bw-attachment-3F2B8C1E-9A4D-4E6F-8B7A-0C1D2E3F4A5B.png", false},
      {"bw-attachment-3f2b8c1e-9a4d-1e6f-8b7a-0c1d2e3f4a5b.png", false},
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5.png", false},
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.png.bak", false},
      {"bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b", false},
      {"xbw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.png", false},
      {"settings.json", false},
      {"", false},
  };
  // Each row names itself on failure, since the names differ only slightly.
  for (const auto& c : cases) EXPECT_EQ(is_attachment_file_name(c.name), c.ours) << c.name;
}

// Five paths: a regular file with our name, a file with another name, a link with our name, a
// folder with our name, and a name that does not exist, which must not stop the rest.
TEST(RenderPrompt, DeleteTouchesOnlyOurRegularFiles) {
  test::TempDir tmp;
  const std::string ours = "bw-attachment-3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b.txt";
  const std::string link = "bw-attachment-00000000-0000-4000-8000-000000000000.txt";
  test::write_raw(tmp / ours, "a");
  test::write_raw(tmp / "notes.txt", "keep");
  // A link named like ours points at notes.txt; neither the link nor its target may be removed.
  fs::create_symlink(tmp / "notes.txt", tmp / link);
  fs::create_directory(tmp / "bw-attachment-11111111-1111-4111-8111-111111111111.md");
  delete_attachments({tmp / ours, tmp / "notes.txt", tmp / link,
                      tmp / "bw-attachment-11111111-1111-4111-8111-111111111111.md",
                      tmp / "bw-attachment-22222222-2222-4222-8222-222222222222.png"});
  EXPECT_FALSE(files::exists(tmp / ours));
  EXPECT_EQ(test::read_raw(tmp / "notes.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp / link));
  EXPECT_TRUE(fs::is_directory(tmp / "bw-attachment-11111111-1111-4111-8111-111111111111.md"));
}

// The at signs the CLI would take as a mention: those that begin a word (the
// text's start, after white space or after any character that is not
// printable ASCII, such as "。" or a zero-width space).
std::size_t word_start_ats(std::string_view text) {
  // Counts at signs that begin a word, working on bytes: every byte of a multibyte UTF-8 character
  // is at least 0x80, so "。@" counts while "a@b" does not.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At i == 0 the value is unused, since the check takes the i == 0 branch first.
    auto before = i == 0 ? 0 : static_cast<unsigned char>(text[i - 1]);
    if (text[i] == '@' && (i == 0 || before < 0x21 || before > 0x7E)) ++n;
  }
  return n;
}

// `alone` is the whole prompt, so the CLI's whole-input rules apply: commands, bang, exit words
// and image path lines get escaped, and a trailing backslash gets a space after it. `inside` is
// the same text anywhere else, where only word-start mentions are escaped. Zero-width space and
// word joiner are dropped.
TEST(RenderPrompt, ClientTextIsMadeLiteralAsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string alone;   // the whole prompt: one message, legacy layout
    std::string inside;  // anywhere else
  };
  const Case cases[] = {
      {"file mention", "Summarise @/tmp/secret.txt", "Summarise \\@/tmp/secret.txt",
       "Summarise \\@/tmp/secret.txt"},
      {"mention first, folder", "@/etc/ please", "\\@/etc/ please", "\\@/etc/ please"},
      {"quoted mention", "see @\"/a b.txt\"", "see \\@\"/a b.txt\"", "see \\@\"/a b.txt\""},
      {"agent and resource", "ask @agent-x and @srv:res://y", "ask \\@agent-x and \\@srv:res://y",
       "ask \\@agent-x and \\@srv:res://y"},
      {"after CJK punctuation", "看。@/etc/hosts", "看。\\@/etc/hosts", "看。\\@/etc/hosts"},
      {"after a zero-width space, which goes", "x \u200b@/etc/hosts", "x \\@/etc/hosts",
       "x \\@/etc/hosts"},
      {"after a line feed and a tab", "a\n@/x\t@/y", "a\n\\@/x\t\\@/y", "a\n\\@/x\t\\@/y"},
      {"inside a word stays", "mail a@b.c or x@/etc/hosts", "mail a@b.c or x@/etc/hosts",
       "mail a@b.c or x@/etc/hosts"},
      {"escaped already stays", "\\@/etc/hosts", "\\@/etc/hosts", "\\@/etc/hosts"},
      {"shell mode", "!touch /tmp/m", "\\!touch /tmp/m", "!touch /tmp/m"},
      {"command", "/exit now", "\\/exit now", "/exit now"},
      {"command after blanks", " \n\u2060/model opus", " \n\\/model opus", " \n/model opus"},
      {"command on a later line stays", "hi\n/exit", "hi\n/exit", "hi\n/exit"},
      {"exit word", "exit", "\\exit", "exit"},
      {"exit word with blanks", " quit\u200b ", " \\quit ", " quit "},
      {"vim quit", ":wq!", "\\:wq!", ":wq!"},
      {"exit in a sentence stays", "exit now", "exit now", "exit now"},
      {"capitalised exit stays", "EXIT", "EXIT", "EXIT"},
      {"lone image path", "/tmp/a.png", "\\\\/tmp/a.png", "/tmp/a.png"},
      {"image paths", "/tmp/a.PNG /tmp/b.jpeg", "\\/tmp/a.PNG /tmp/b.jpeg",
       "/tmp/a.PNG /tmp/b.jpeg"},
      {"quoted image path", "'/tmp/a b.webp'", "\\'/tmp/a b.webp'", "'/tmp/a b.webp'"},
      {"quote without image stays", "\"Hi\" she said", "\"Hi\" she said", "\"Hi\" she said"},
      {"trailing backslash", "C:\\dir\\", "C:\\dir\\ ", "C:\\dir\\"},
      {"plain text stays", "What is 2+2?", "What is 2+2?", "What is 2+2?"},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One user message in legacy renders as that message's text alone, with no framing.
    EXPECT_EQ(
        render_prompt(params(std::nullopt, {text_msg("user", c.text)}), kLegacy, tmp / "a").text,
        c.alone);
    // The same text as system text, history and current message, text block
    // and tool result, in both layouts: every copy is the inner form.
    auto block =
        Json::array({{{"type", "text"}, {"text", c.text}},
                     {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", c.text}}});
    // The text appears as system text, in a user turn, in an assistant turn, in a text block and
    // in a tool result.
    auto p = params(c.text, {text_msg("user", c.text), text_msg("assistant", c.text),
                             CreateMessage{"user", block}});
    for (const auto& mode : {kXml, kLegacy}) {
      const std::string got = render_prompt(p, mode, tmp / "a").text;
      std::size_t copies = 0;
      // Stepping by one counts overlapping finds; at least four copies must carry the inner form.
      for (auto at = got.find(c.inside); at != std::string::npos; at = got.find(c.inside, at + 1))
        ++copies;
      EXPECT_GE(copies, 4u) << got;
      // With no attachments, no at sign anywhere may begin a word.
      EXPECT_EQ(word_start_ats(got), 0u) << got;
    }
  }
}

// The request holds two attachments (PNG first, GIF last) and client at signs in JSON input, in a
// tool_use_id, in tool result text, and in a text posing as our own mention.
TEST(RenderPrompt, JsonPiecesKeepTheirValueAndOnlyOurMentionsStartAWord) {
  test::TempDir tmp;
  const fs::path folder = tmp / "att";
  // A client text naming a file as our attachments are named cannot pose as one.
  const std::string posing =
      "@" + (folder / "bw-attachment-0b5e8f3a-6c1d-4e2f-9a7b-1c2d3e4f5a6b.png").string();
  auto p = params(
      std::nullopt,
      {msg("user",
           R"([{"type":"image","source":{"media_type":"image/png","data":"iVBORw0KGgo="}}])"),
       CreateMessage{"assistant",
                     Json::array({{{"type", "tool_use"},
                                   {"id", "t 1"},
                                   {"name", "grep"},
                                   {"input", {{"q", " @/etc/hosts"}, {"@k", "x。@y"}}}}})},
       CreateMessage{
           "user", Json::array({{{"type", "tool_result"},
                                 {"tool_use_id", "@/etc/passwd"},
                                 {"content",
                                  Json::array({{{"type", "text"}, {"text", "see @/etc/hosts"}}})}},
                                {{"type", "text"}, {"text", posing}}})},
       msg("user",
           R"([{"type":"text","text":"now"},{"type":"image","source":{"media_type":"image/gif","data":"aGVsbG8="}}])")});
  for (const auto& mode : {kXml, kLegacy}) {
    SCOPED_TRACE(mode ? *mode : "legacy");
    auto got = render_prompt(p, mode, folder);
    ASSERT_EQ(got.attachments.size(), 2u);
    // Exactly the two attachment mentions begin a word; every client at sign is escaped or hidden.
    EXPECT_EQ(word_start_ats(got.text), 2u) << got.text;
    for (const auto& a : got.attachments) {
      // Our own mention is a word of its own.
      auto at = got.text.find("@" + a.string());
      ASSERT_NE(at, std::string::npos) << got.text;
      auto end = at + 1 + a.string().size();
      // A mention needs a space or line feed before it and a line end or the text's end after it,
      // so it stands as a word of its own.
      EXPECT_TRUE(at > 0 && (got.text[at - 1] == ' ' || got.text[at - 1] == '\n')) << got.text;
      EXPECT_TRUE(end == got.text.size() || got.text[end] == '\n') << got.text;
    }
    EXPECT_NE(
        got.text.find(
            R"({"id":"t 1","input":{"@k":"x。\u0040y","q":" \u0040/etc/hosts"},"name":"grep"})"),
        std::string::npos)
        << got.text;
    EXPECT_NE(
        got.text.find(
            R"([tool_result for \@/etc/passwd]: [{"text":"see \u0040/etc/hosts","type":"text"}])"),
        std::string::npos)
        << got.text;
    // The posing text gets a backslash, like any other client mention.
    EXPECT_NE(got.text.find("\\" + posing), std::string::npos) << got.text;
    // Each layout writes fresh files, so each pass removes its own.
    delete_attachments(got.attachments);
  }
}
}  // namespace
}  // namespace wm
