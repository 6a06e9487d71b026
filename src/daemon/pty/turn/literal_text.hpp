#pragma once
// Client text made literal for the claude CLI, in one order:
//
//   1. clean: the text the CLI will read. The CLI (2.1.328) drops control
//      characters (C0 but tab and line feed, DEL, C1), bidi marks and
//      isolates, zero-width and other invisible characters (clean_drops),
//      and reads CR, CR LF, VT, FF, NEL and the line and paragraph
//      separators as one line feed. Dropping them only after our check would
//      let one hide a sigil from it ("\x01!cmd"), and leaving them to the CLI
//      makes it hold the cleaned text in its input box for review ("Removed
//      N invisible characters"). So they are dropped, or become a line feed,
//      here, once, before anything else looks at the text.
//   2. literal: the escapes below are worked out on that clean text.
//   3. paste: the turn pastes exactly that text (sanitize_paste changes
//      nothing in it).
//
// The CLI acts on some input text instead of sending it to the model: a
// word starting with "@" reads a file, folder or resource ("@path",
// "@\"path\"", "@agent-x", "@server:uri"; also after one of "。、？！"); an
// input starting with "/" runs a command and one starting with "!" (a paste
// into the empty box) a shell command; an input that is only "exit", "quit",
// ":q", ":q!", ":wq" or ":wq!" quits the CLI; a pasted line that is one or
// more absolute paths to image files attaches those files (the paths may be
// quoted, or hold backslash escapes, which the CLI removes first); a
// backslash right before the Enter becomes a line break.
//
// The change is a backslash, which the CLI keeps as text, put right before
// the character it would act on:
// - "@" -> "\@" wherever the "@" could start a word: at the start of a piece
//   of client text, or after any character that is not printable ASCII
//   (U+0021..U+007E). "a@b" is left as it is. Inside compact JSON the at
//   sign is written as the JSON escape "\u0040" instead, and so is every
//   character step 1 drops or replaces, so the JSON stays valid and its
//   value unchanged.
// - A line that would attach an image: "\\" before a lone path ("\" before
//   a lone quoted one); when the line holds several paths, "\" before the
//   first, which makes the CLI keep the whole line as text.
// - At the start of the whole prompt (after white space): "\" before a
//   leading "/" or "!" and before the first character of a lone exit word.
// - At its end: a prompt whose last character is "\" gets one space after it.
#include <string>
#include <string_view>

namespace wm::pty {

// Step 1: control, bidi and invisible characters dropped, every line break
// a line feed. Invalid UTF-8 becomes U+FFFD first.
std::string clean_text(std::string_view text);

// Whether step 1 drops `c` (line breaks other than LF are replaced, not
// dropped: see clean_replaces_with_line_feed).
bool clean_drops(char32_t c);
bool clean_replaces_with_line_feed(char32_t c);

// Steps 1 and 2 for one piece of client text (a message, a text block, the
// system text, a tool result): cleaned, then "\" before every "@" that could
// start a word.
std::string literal_text(std::string_view text);

// Compact JSON written into the prompt: every such "@" as "\u0040", every
// character step 1 would drop or replace as its "\uXXXX" escape.
std::string literal_json(std::string_view json);

// Step 2 for the whole prompt, made of clean pieces: every line that would
// attach an image, then its start and its end, made literal as described.
std::string literal_prompt(std::string prompt);

}  // namespace wm::pty
