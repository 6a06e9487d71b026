#pragma once
// Answers the mock sent in the recorded sessions of tests/fixtures/cli-screens
// (answer-*.raw), sent again by the end-to-end cases: texts the CLI wraps
// inside a word, at a space, and far beyond the screen's height.
#include <algorithm>
#include <string>
#include <string_view>

namespace wm::test {

// The text without the blanks at its lines' ends, which a screen does not
// show where the CLI writes none ("❯ " in a code block).
inline std::string without_line_end_blanks(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::size_t kept = end;
    while (kept > at && text[kept - 1] == ' ') --kept;
    out.append(text, at, kept - at);
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

// The text as the CLI draws it: a fenced block's fences are not drawn.
inline std::string without_fences(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (line.starts_with("```")) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Code whose rows open with what a highlighter may draw in the CLI's own
// grey (a preprocessor's `#`, a hunk header), after `paragraphs` short
// paragraphs; the last block a single row, which a line of the CLI's for a
// finished call looks like.
inline std::string grey_led_code(int paragraphs) {
  std::string out = "It failed. Here is C:\n\n```c\n#include <stdio.h>\n#define N 3\n```";
  for (int p = 1; p <= paragraphs; ++p)
    out += "\n\nParagraph " + std::to_string(p) + " says a little more about the header.";
  return out +
         "\n\nA hunk:\n\n```diff\n@@ -1 +1 @@\n-old\n+new\n```\n\nAdd the header:\n\n"
         "```c\n#include <stdlib.h>\n```";
}

inline std::string repeat_text(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One line of Japanese without a space, then a sentence.
inline std::string cjk_line_answer() {
  return repeat_text("日本語の長い一行は空白なしで続きます。", 30) + "二段落目は別の段落です。";
}

// A URL of 600 characters in a sentence.
inline std::string long_url_answer() {
  std::string url = "See https://example.com/";
  for (int i = 0; i < 600; ++i) url += "a1b2c3d4e5f6"[i % 12];
  return url + "?q=1 for the file.";
}

// 70 paragraphs of 12 to 51 words.
inline std::string seventy_paragraphs_answer() {
  std::string out;
  for (int i = 1; i <= 70; ++i) {
    if (i > 1) out += "\n\n";
    out += "Paragraph " + std::to_string(i) + " ";
    const int words = 12 + (i * 7) % 40;
    for (int w = 0; w < words; ++w) out += w ? " word" : "word";
    out += ".";
  }
  return out;
}

// Sixty short paragraphs, each with a bare URL (which the CLI draws as a
// hyperlink).
inline std::string tall_links_answer() {
  std::string out;
  for (int i = 1; i <= 60; ++i) {
    if (i > 1) out += "\n\n";
    const std::string n = std::to_string(i);
    out += "Item " + n + ": see https://example.com/docs/page-" + n + " for details.";
  }
  return out;
}

// One paragraph of 500 words, about 3.9 KB: "word1 word2 … word500." (the
// recorded answer-paragraph-slow.raw, a model's pace).
inline std::string paced_paragraph_answer() {
  std::string out;
  for (int i = 1; i <= 500; ++i) out += (i > 1 ? " word" : "word") + std::to_string(i);
  return out + ".";
}

// One paragraph of about 9 KB: "token1 token2 … token1199.".
inline std::string long_paragraph_answer() {
  std::string out;
  for (int i = 1; i <= 1199; ++i) out += (i > 1 ? " token" : "token") + std::to_string(i);
  return out + ".";
}

// A table of 25 rows as the model writes it, and as the CLI draws it.
inline std::string tall_table_markdown() {
  std::string out = "Here are the rows:\n\n| name | value |\n|---|---|\n";
  for (int i = 1; i <= 25; ++i) {
    const std::string n = std::to_string(i);
    out += "| r" + n + "c1 | r" + n + "c2 |\n";
  }
  return out + "\nThat is all.";
}
inline std::string tall_table_drawn() {
  const std::string rule = "├───────┼───────┤\n";
  std::string out = "Here are the rows:\n\n┌───────┬───────┐\n│ name  │ value │\n";
  for (int i = 1; i <= 25; ++i) {
    const std::string n = std::to_string(i);
    const std::string pad(i < 10 ? 1 : 0, ' ');
    out += rule + "│ r" + n + "c1" + pad + " │ r" + n + "c2" + pad + " │\n";
  }
  return out + "└───────┴───────┘\n\nThat is all.";
}

// A list item whose row ends in the last column (its mark and 196
// characters after the two-space indent), then another item.
inline std::string full_row_item_answer() {
  std::string item = "- The first item of the list";
  while (item.size() + 10 <= 198) item += " goes on";
  item += " and ends";
  while (item.size() < 198) item += "!";
  return item + "\n- Second item here.";
}

// One paragraph of 613 characters (of the recorded chat answer): after a
// row that fills its last column, "Give" would end in the last column of
// the next row, and the CLI draws it on the row after that.
inline std::string carried_space_paragraph() {
  return "Give show show check number answer show file file other. Value test write slow large "
         "returns first quiet place read large test busy line. Check small quiet busy answer check "
         "token point table screen show busy take function. First small reader small token returns "
         "keep find other make small show fast line slow test take. Slow give quiet find small "
         "test first client order word system request. Give read other busy large file client line "
         "find large. Quiet point large first slow take request order result other function last "
         "find show quiet. Last model first note small window give word large file function "
         "client.";
}

// The prompt of the recorded long paste (long-paste-done.txt): 130 numbered
// sentences, then `tail`.
inline std::string long_paste_prompt(
    const std::string& tail = "END-OF-PROMPT-PROBE-TAIL what is the answer?") {
  std::string out;
  for (int i = 0; i < 130; ++i) {
    std::string n = std::to_string(i);
    out += "Line " + std::string(4 - n.size(), '0') + n +
           " of a long pasted prompt with some filler text to reach ten kilobytes. ";
  }
  return out + tail;
}

}  // namespace wm::test
