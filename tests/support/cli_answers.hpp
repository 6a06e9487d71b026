#pragma once
// Answers the mock sent in the recorded sessions of tests/fixtures/cli-screens
// (answer-*.raw), sent again by the end-to-end cases: texts the CLI wraps
// inside a word, at a space, and far beyond the screen's height.
#include <string>

namespace wm::test {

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
