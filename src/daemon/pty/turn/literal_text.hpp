#pragma once
// Client text made literal for the claude CLI. The CLI acts on some input
// text instead of sending it to the model: a word starting with "@" reads a
// file, folder or resource ("@path", "@\"path\"", "@agent-x", "@server:uri";
// also after one of "。、？！"); an input starting with "/" runs a command
// and one starting with "!" (a paste into the empty box) a shell command; an
// input that is only "exit", "quit", ":q", ":q!", ":wq" or ":wq!" quits the
// CLI; a paste that is only paths to image files attaches those files; a
// backslash right before the Enter becomes a line break. The CLI drops
// invisible characters (zero-width, bidi controls, variation selectors, tag
// characters) before it looks, so they hide nothing here either.
//
// The change is a backslash, which the CLI keeps as text, put right before
// the character it would act on:
// - "@" -> "\@" wherever the "@" could start a word: at the start of a piece
//   of client text, or after any character that is not printable ASCII
//   (U+0021..U+007E): after white space, CJK punctuation or an invisible
//   character. "a@b" is left as it is. Inside compact JSON the at sign is
//   written as the JSON escape "\u0040" instead, so the JSON stays valid and
//   its value unchanged.
// - At the start of the whole prompt (after white space and invisible
//   characters): "\" before a leading "/" or "!", before the first character
//   of a lone exit word, and before a leading quote of a prompt that ends
//   like an image file name. A prompt that is one unquoted path to an image
//   file gets "\\" (the CLI unescapes a lone pasted path once).
// - At its end: a prompt whose last character is "\" gets one space after it.
#include <string>
#include <string_view>

namespace wm::pty {

// Client text (a message, a text block, the system text, a tool result):
// "\" before every "@" that could start a word.
std::string literal_text(std::string_view text);

// Compact JSON written into the prompt: every such "@" as "\u0040".
std::string literal_json(std::string_view json);

// The whole prompt: its start and its end made literal as described above.
std::string literal_prompt_edges(std::string prompt);

}  // namespace wm::pty
