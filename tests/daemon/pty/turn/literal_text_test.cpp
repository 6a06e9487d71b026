// Client text through the daemon's steps (render, clean, literal, paste
// text), checked against the model of the CLI's rules in
// tests/support/cli_rules.* (kept honest by the real-CLI end-to-end test).
#include "daemon/pty/turn/literal_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "daemon/pty/turn/prompt.hpp"
#include "daemon/pty/turn/submit.hpp"
#include "support/cli_rules.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using test::cli_reads_paste;

const std::optional<std::string> kXmlMode = std::string("xml_messages_v1");

// What the daemon pastes for `params`: the rendered prompt, and the paste,
// which must be that same text.
std::string pasted_for(const CreateParams& params, const std::optional<std::string>& mode,
                       const std::filesystem::path& folder) {
  const std::string rendered = render_prompt(params, mode, folder).text;
  const std::string paste = sanitize_paste(rendered);
  EXPECT_EQ(paste, rendered) << "the paste changed the checked text";
  return paste;
}

CreateParams one_message(std::string text) {
  CreateParams p;
  p.messages = {CreateMessage{"user", Json(std::move(text))}};
  return p;
}

// The same text in every place a request carries client text: system text,
// an earlier user and assistant turn, a tool result's string, a text block.
CreateParams everywhere(const std::string& text) {
  CreateParams p;
  p.system = text;
  p.messages = {
      CreateMessage{"user", Json(text)},
      CreateMessage{"assistant", Json(text)},
      CreateMessage{"user",
                    Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", text}},
                                 {{"type", "text"}, {"text", text}}})},
  };
  return p;
}

std::string acts_of(std::string_view paste) {
  std::string all;
  for (const auto& a : cli_reads_paste(paste).acts) all += a + "; ";
  return all;
}

TEST(CleanText, DropsWhatTheCliDropsAndMakesEveryLineBreakALineFeed) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"C0 controls and ESC", std::string("a\x01\x1b[201~b\0c", 11), "a[201~bc"},
      {"CR, CR LF, VT, FF", "a\rb\r\nc\vd\fe", "a\nb\nc\nd\ne"},
      {"NEL and the line and paragraph separators", "a\u0085b\u2028c\u2029d", "a\nb\nc\nd"},
      {"DEL and C1", "a\x7f\u0080\u009b\u009fb", "ab"},
      {"bidi marks, embeddings, isolates",
       "price \u200f100 ₪\u200f and \u202bمرحبا\u202c \u2066x\u2069\u061c",
       "price 100 ₪ and مرحبا x"},
      {"zero-width, joiners, selectors, tags", "a\u200b\u200c\u200d\u2060\ufeffb\ufe0f\U000E0041",
       "ab"},
      {"other invisible", "a\u00ad\u034f\u115f\u3164\uffa0\ufff9\U0001D173b", "ab"},
      {"kept: tab, line feed, spaces, visible rarities",
       "a\tb\nc\u00a0d\u3000e\u0600f\u2800g😀h\ue000",
       "a\tb\nc\u00a0d\u3000e\u0600f\u2800g😀h\ue000"},
      {"invalid UTF-8 read as the CLI reads it", "a\xff b", "a\ufffd b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pty::clean_text(c.in), c.out);
    EXPECT_EQ(pty::clean_text(c.out), c.out) << "cleaning twice changes nothing";
    EXPECT_EQ(test::cli_drop(c.in), c.out) << "the CLI's drop, as the model has it";
  }
}

// Control, DEL, bidi and invisible characters next to what the CLI acts on,
// CR line breaks and image lines: the text a client sends, and what the CLI
// gets pasted.
TEST(LiteralText, ControlAndInvisibleBytesNeverHideWhatTheCliActsOn) {
  struct Case {
    const char* name;
    std::string text;
    std::string pasted;
  };
  const Case cases[] = {
      {"C0 before a bang", "\x01!touch /tmp/m", "\\!touch /tmp/m"},
      {"ESC before a bang", "\x1b!touch /tmp/m", "\\!touch /tmp/m"},
      {"NUL before a bang", std::string("\0!touch /tmp/m", 14), "\\!touch /tmp/m"},
      {"C0 before a command", "\x01/exit", "\\/exit"},
      {"C0 before an exit word",
       "\x01"
       "exit",
       "\\exit"},
      {"DEL after an exit word", "exit\x7f", "\\exit"},
      {"DEL before a bang", "\x7f!touch /tmp/m", "\\!touch /tmp/m"},
      {"bidi before a command", "\u202e/model opus", "\\/model opus"},
      {"right-to-left marks", "price \u200f100 ₪\u200f and \u202bمرحبا\u202c",
       "price 100 ₪ and مرحبا"},
      {"CR between lines", "first line\rsecond line", "first line\nsecond line"},
      {"image path mid-text", "look at\n/tmp/a.png\nplease", "look at\n\\\\/tmp/a.png\nplease"},
      {"image path last", "look at\n/tmp/a.png", "look at\n\\\\/tmp/a.png"},
      {"image path after CR", "look at\r/tmp/a.png", "look at\n\\\\/tmp/a.png"},
      {"image path after a line separator", "look at\u2028'/tmp/a b.png'",
       "look at\n\\'/tmp/a b.png'"},
      {"mention after a zero-width joiner", "x\u200d@/etc/hosts", "x@/etc/hosts"},
      {"mention after a bidi mark and a space", "x \u200e@/etc/hosts", "x \\@/etc/hosts"},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string paste = pasted_for(one_message(c.text), std::nullopt, tmp / "a");
    EXPECT_EQ(paste, c.pasted);
    EXPECT_EQ(acts_of(paste), "");
    EXPECT_TRUE(test::only_escapes_added(test::cli_drop(c.text), paste)) << paste;
  }
}

TEST(LiteralText, ImagePathLinesAreTextInEveryPlaceAndBothLayouts) {
  test::TempDir tmp;
  for (const std::string text :
       {"see\n/tmp/a.png", "/tmp/a.png\nthen", "a\n  '/tmp/a b.jpeg'  \nb", "x\n/tmp/a.gif"}) {
    SCOPED_TRACE(text);
    for (const auto& mode : {kXmlMode, std::optional<std::string>()}) {
      const std::string paste = pasted_for(everywhere(text), mode, tmp / "a");
      EXPECT_EQ(acts_of(paste), "") << paste;
    }
  }
}

// The line forms the pinned CLI attaches, and the smallest change it keeps
// as text; and neighbours it leaves alone. The model must agree on which
// lines attach.
TEST(LiteralText, PastedImageLineFormsAsTable) {
  struct Case {
    const char* name;
    std::string line;
    std::string literal;  // the line as pasted; equal to `line` when it attaches nothing
  };
  const Case cases[] = {
      {"absolute", "/tmp/a.png", "\\\\/tmp/a.png"},
      {"white space around", " \t /tmp/a.png  ", " \t \\\\/tmp/a.png  "},
      {"single quotes, a space", "'/tmp/my a.png'", "\\'/tmp/my a.png'"},
      {"double quotes", "\"/tmp/a.webp\"", "\\\"/tmp/a.webp\""},
      {"unescaped space", "/tmp/my a.png", "\\\\/tmp/my a.png"},
      {"escaped space", "/tmp/my\\ a.png", "\\\\/tmp/my\\ a.png"},
      {"escaped slash", "\\/tmp/a.png", "\\\\\\/tmp/a.png"},
      {"escape inside the extension", "/tmp/a.pn\\g", "\\\\/tmp/a.pn\\g"},
      {"capital extension", "/tmp/a.JPG", "\\\\/tmp/a.JPG"},
      {"two paths", "/tmp/a.png /tmp/b.gif", "\\/tmp/a.png /tmp/b.gif"},
      {"a path and an image", "/tmp/x/noext /tmp/a.png", "\\/tmp/x/noext /tmp/a.png"},
      {"two quoted", "'/tmp/a.png' '/tmp/b.png'", "\\'/tmp/a.png' '/tmp/b.png'"},
      {"Windows start, then an image", "\\\\srv /tmp/a.png", "\\\\srv \\/tmp/a.png"},
      {"drive, then an image", "C:\\x /tmp/a.png", "\\C:\\x /tmp/a.png"},
      {"home folder", "~/a.png", "~/a.png"},
      {"file address", "file:///tmp/a.png", "file:///tmp/a.png"},
      {"relative", "./a.png", "./a.png"},
      {"a word first", "see /tmp/a.png", "see /tmp/a.png"},
      {"a word between", "/tmp/a.png x /tmp/b.gif", "/tmp/a.png x /tmp/b.gif"},
      {"a tab between", "/tmp/a.png\t/tmp/b.gif", "\\\\/tmp/a.png\t/tmp/b.gif"},
      {"no folder in the first", "/nosuch /tmp/a.png", "/nosuch /tmp/a.png"},
      {"other extension", "/tmp/a.bmp", "/tmp/a.bmp"},
      {"final backslash", "/tmp/a.png\\", "/tmp/a.png\\"},
      {"escaped twice already", "\\\\/tmp/a.png", "\\\\/tmp/a.png"},
      {"quote escaped already", "\\'/tmp/a.png'", "\\'/tmp/a.png'"},
      {"our own mention", "@/tmp/a.png", "@/tmp/a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli_reads_paste(c.line).images.empty(), c.literal == c.line)
        << "the model disagrees with the row";
    const std::string got = pty::literal_prompt("x\n" + c.line + "\ny");
    EXPECT_EQ(got, "x\n" + c.literal + "\ny");
    EXPECT_TRUE(cli_reads_paste(got).images.empty()) << got;
  }
}

TEST(LiteralText, JsonKeepsItsValueWithEveryDroppedCharacterEscaped) {
  const Json input = {{"q", "a\u200fb\u2028c\x7f\u0085 @x \U000E0041"}, {"n", 1}};
  CreateParams p;
  p.messages = {CreateMessage{
      "user", Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", input}}})}};
  test::TempDir tmp;
  const std::string paste = pasted_for(p, std::nullopt, tmp / "a");
  EXPECT_EQ(acts_of(paste), "");
  const std::string open = "<tool_call>";
  ASSERT_TRUE(paste.starts_with(open) && paste.ends_with("</tool_call>")) << paste;
  auto parsed = parse_json(paste.substr(open.size(), paste.size() - open.size() - 12));
  ASSERT_TRUE(parsed) << paste;
  EXPECT_EQ((*parsed)["input"], input);
  EXPECT_NE(paste.find(R"(a\u200fb\u2028c\u007f\u0085 \u0040x \udb40\udc41)"), std::string::npos)
      << paste;
}

// One client text through the daemon's steps, alone and in every place a
// request carries client text: the CLI's rules find nothing to act on in
// what the daemon pastes, and the paste alone is the client's text with only
// escapes added. False (and a failure) when they find something.
bool pastes_as_text(const std::string& text, const std::filesystem::path& folder) {
  const std::string alone = pasted_for(one_message(text), std::nullopt, folder);
  if (!cli_reads_paste(alone).acts.empty() ||
      !test::only_escapes_added(test::cli_drop(text), alone)) {
    ADD_FAILURE() << "text " << dump_json(Json(text)) << " pasted as " << dump_json(Json(alone))
                  << ": " << acts_of(alone);
    return false;
  }
  for (const auto& mode : {kXmlMode, std::optional<std::string>()}) {
    const std::string all = pasted_for(everywhere(text), mode, folder);
    if (!cli_reads_paste(all).acts.empty()) {
      ADD_FAILURE() << "text " << dump_json(Json(text)) << " in every place pasted as "
                    << dump_json(Json(all)) << ": " << acts_of(all);
      return false;
    }
  }
  return true;
}

// Every sequence of up to `left` pieces, each through pastes_as_text; stops
// at the first that fails.
bool every_sequence_pastes_as_text(const std::vector<std::string>& pieces, std::size_t left,
                                   const std::string& text, const std::filesystem::path& folder) {
  if (!text.empty() && !pastes_as_text(text, folder)) return false;
  if (left == 0) return true;
  for (const auto& piece : pieces)
    if (!every_sequence_pastes_as_text(pieces, left - 1, text + piece, folder)) return false;
  return true;
}

// Every sequence of up to three pieces of the dangerous alphabet.
TEST(LiteralText, NoThreeDangerousPiecesGiveTheCliAnythingToActOn) {
  const std::vector<std::string> alphabet = {
      "!",       "/",     "@",    "exit",   "/tmp/x/a.png", "'/tmp/x/a b.gif'",
      "\\\\srv", "C:\\x", " ",    "\t",     "\n",           "\r",
      "\x01",    "\x1b",  "\x7f", "\u200b", "\u200f",       "\u202e",
      "\u2028",  "\\",    "a",    "。"};
  test::TempDir tmp;
  EXPECT_TRUE(every_sequence_pastes_as_text(alphabet, 3, "", tmp / "a"));
}

// Every sequence of up to four pieces of its core.
TEST(LiteralText, NoFourCorePiecesGiveTheCliAnythingToActOn) {
  const std::vector<std::string> core = {"!", "/",  "@",  "exit", "/tmp/x/a.png", "'",
                                         " ", "\n", "\\", "\x01", "\u200f"};
  test::TempDir tmp;
  EXPECT_TRUE(every_sequence_pastes_as_text(core, 4, "", tmp / "a"));
}

}  // namespace
}  // namespace wm
