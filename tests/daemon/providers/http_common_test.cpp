/*
 * Table tests for two helpers used when reporting HTTP failures: redact_secret, which masks a
 * secret in text or in a ProviderError's message, and status_body_excerpt, which shortens a
 * response body for error messages.
 */
#include "daemon/providers/http_common.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wm {
namespace {

TEST(RedactSecret, ReplacesEveryOccurrence) {
  struct Case {
    std::string text;
    std::string secret;
    std::string want;
  };
  // Occurrences are replaced left to right without overlap, so "aaaa" with "aa" gives two marks.
  // An empty secret is ignored.
  const Case cases[] = {
      {"key sk-1 and sk-1 again", "sk-1", "key [redacted] and [redacted] again"},
      {"sk-1sk-1", "sk-1", "[redacted][redacted]"},
      {"aaaa", "aa", "[redacted][redacted]"},
      {"nothing here", "sk-1", "nothing here"},
      {"empty secret changes nothing", "", "empty secret changes nothing"},
      // A secret that contains the mark cannot loop forever.
      {"x[redacted]x", "[redacted]", "x[redacted]x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secret(c.text, c.secret), c.want) << c.text;
  }
  // The ProviderError overload keeps the error's kind and redacts only its message.
  EXPECT_EQ(redact_secret(ProviderError::refused("bad sk-1"), "sk-1"),
            ProviderError::refused("bad [redacted]"));
}

TEST(StatusBodyExcerpt, CutsWholeCharactersAndRepairsBytes) {
  std::string body;
  for (int i = 0; i < 499; ++i) body += 'a';
  body += "\xE2\x82\xAC\xE2\x82\xAC";  // two three-byte characters
  // 499 'a' plus one three-byte character make 500 characters (502 bytes). The second character is
  // dropped whole, not split.
  std::string want = std::string(499, 'a') + "\xE2\x82\xAC";
  EXPECT_EQ(status_body_excerpt(body), want);
  // An invalid byte is replaced by a three-byte sequence instead of being passed through.
  EXPECT_EQ(status_body_excerpt("ok \xFF"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(status_body_excerpt(""), "");
}

}  // namespace
}  // namespace wm
