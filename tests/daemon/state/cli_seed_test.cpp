// The trust and credentials seeds against a temporary home folder: exact
// bytes and modes of what they write, what they keep, and when they write
// nothing.
#include "daemon/state/cli_seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace wm {
namespace {

using test::mode_of;
using test::read_raw;
using test::TempDir;
using test::write_raw;

// Fixed clock in milliseconds; the expected expiry 4'853'600'000'000 minus kNow gives a seeded
// lifetime of 3'153'600'000'000 ms, which is 36'500 days.
constexpr int64_t kNow = 1'700'000'000'000;

// Each case gets its own temporary tree with separate home and settings folders, so the paths the
// seeds write under home can be checked in isolation.
struct Home {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path settings = tmp / "settings";
  Home() {
    fs::create_directories(home);
    fs::create_directories(settings);
  }
  // The clock lambda returns the captured now, so expiresAt in the expected credentials text is
  // fixed.
  SeedContext ctx(int64_t now = kNow) const {
    return SeedContext{home, settings, [now] { return now; }};
  }
  void set_settings(const std::string& json) const { write_raw(settings / "settings.json", json); }
  fs::path trust() const { return home / ".claude.json"; }
  fs::path credentials() const { return home / ".claude" / ".credentials.json"; }
};

// Uses EXPECT rather than ASSERT, so a failed stat is reported but a zeroed struct is still
// returned and the test goes on.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(TrustSeed, Cases) {
  struct Case {
    const char* name;
    const char* settings;
    std::optional<std::string> before;  // none: no file
    std::string error;                  // empty: success
    std::optional<std::string> after;   // none: the file is left as it was
  };
  // A fresh trust file lists "bw" as the enabled server for the working folder and sets the trust
  // flag; the output has two-space indents, sorted keys and no final newline.
  const std::string fresh =
      "{\n  \"projects\": {\n    \"/w\": {\n      \"enabledMcpjsonServers\": [\n        \"bw\"\n"
      "      ],\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}";
  // An entry already holding "bw" and a true flag is left alone despite an extra server and other
  // key order. Otherwise the string "true" becomes a boolean and the whole file is dumped again
  // with sorted keys, nested ones too. Three wrong shapes give fixed messages, and text that does
  // not parse fails with the file unchanged.
  const Case cases[] = {
      {"fresh", R"({"workingDir":"/w"})", std::nullopt, "", fresh},
      {"already seeded: untouched, key order and spacing kept", R"({"workingDir":"/w"})",
       R"({"projects":{"/w":{"hasTrustDialogAccepted":true,"enabledMcpjsonServers":["x","bw"]}}})",
       "", std::nullopt},
      {"other members kept, keys sorted", R"({"workingDir":"/w"})",
       R"({"zeta":[1,{"b":2,"a":1}],"projects":{"/other":{"k":"v"},"/w":{"hasTrustDialogAccepted":"true","n":1.5}},"alpha":null})",
       "",
       "{\n  \"alpha\": null,\n  \"projects\": {\n    \"/other\": {\n      \"k\": \"v\"\n    },\n"
       "    \"/w\": {\n      \"enabledMcpjsonServers\": [\n        \"bw\"\n      ],\n"
       "      \"hasTrustDialogAccepted\": true,\n      \"n\": 1.5\n    }\n  },\n"
       "  \"zeta\": [\n    1,\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ]\n}"},
      {"servers not an array, trust already set", R"({"workingDir":"/w"})",
       R"({"projects":{"/w":{"hasTrustDialogAccepted":true,"enabledMcpjsonServers":"bw"}}})", "",
       std::nullopt},
      {"projects not an object", R"({"workingDir":"/w"})", R"({"projects":[]})",
       "claude.json projects field is not an object", std::nullopt},
      {"entry not an object", R"({"workingDir":"/w"})", R"({"projects":{"/w":3}})",
       "claude.json projects[/w] is not an object", std::nullopt},
      {"root not an object", R"({"workingDir":"/w"})", "[1]", "claude.json root is not an object",
       std::nullopt},
      {"text that does not parse is never overwritten", R"({"workingDir":"/w"})",
       "{\"projects\": {\"/w\": {\"secret\":\"sk-123", "*", std::nullopt},
      {"empty working folder", R"({"workingDir":""})", std::nullopt,
       "settings.working_dir is empty", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.set_settings(c.settings);
    if (c.before) write_raw(h.trust(), *c.before);
    // The inode and nanosecond mtime taken here show later that an untouched file was not
    // rewritten, even with identical bytes.
    const auto before_stat = c.before ? stat_of(h.trust()) : (struct stat){};
    auto r = seed_claude_trust(h.ctx());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error);
      }
      // No error message may echo file content, so the token-like text in the unparseable case
      // must not appear.
      EXPECT_EQ(r.error().find("sk-123"), std::string::npos);
    }
    if (c.after) {
      EXPECT_EQ(read_raw(h.trust()), *c.after);
      // Whenever a seed writes, the file ends up with mode 0600.
      EXPECT_EQ(mode_of(h.trust()), 0600u);
    } else if (c.before) {
      EXPECT_EQ(read_raw(h.trust()), *c.before);
      auto st = stat_of(h.trust());
      EXPECT_EQ(st.st_ino, before_stat.st_ino);
      EXPECT_EQ(st.st_mtim.tv_nsec, before_stat.st_mtim.tv_nsec);
    } else {
      EXPECT_FALSE(fs::exists(h.trust()));
    }
    // Writes go through ".claude.json.tmp" beside the target, which must not remain afterwards.
    EXPECT_FALSE(fs::exists(h.home / ".claude.json.tmp"));
  }
}

TEST(CredentialsSeed, Cases) {
  struct Case {
    const char* name;
    const char* settings;
    std::optional<std::string> before;
    std::optional<std::string> after;  // none: left as it was (or not created)
  };
  // Fresh credentials take expiresAt from the context clock and fill fixed defaults: a null
  // refresh token and organization, tier "unknown", subscription "max", and three scopes.
  const std::string fresh =
      "{\n  \"claudeAiOauth\": {\n    \"accessToken\": \"tok-1\",\n"
      "    \"expiresAt\": 4853600000000,\n    \"rateLimitTier\": \"unknown\",\n"
      "    \"refreshToken\": null,\n    \"scopes\": [\n      \"user:inference\",\n"
      "      \"user:profile\",\n      \"user:sessions:claude_code\"\n    ],\n"
      "    \"subscriptionType\": \"max\"\n  },\n  \"organizationUuid\": null\n}";
  // The same token with a scopes member is left alone even when it expired at 5 ms. A different
  // token replaces accessToken and expiresAt and adds only missing defaults, so refreshToken,
  // subscriptionType, scopes and unknown members survive. A matching token without scopes still
  // gets the defaults, and text that does not parse is rebuilt from scratch.
  const Case cases[] = {
      {"no token: nothing written", R"({"workingDir":"/w"})", std::nullopt, std::nullopt},
      {"empty token: nothing written", R"({"claudeCodeOauthToken":""})", std::nullopt,
       std::nullopt},
      {"fresh file carries the scopes", R"({"claudeCodeOauthToken":"tok-1"})", std::nullopt, fresh},
      {"current token: untouched even when expired", R"({"claudeCodeOauthToken":"tok-1"})",
       R"({"claudeAiOauth":{"accessToken":"tok-1","expiresAt":5,"scopes":[]}})", std::nullopt},
      {"other token: every other member kept", R"({"claudeCodeOauthToken":"tok-1"})",
       R"({"claudeAiOauth":{"accessToken":"old","refreshToken":"r-9","subscriptionType":"pro",)"
       R"("scopes":["user:inference"],"extra":[1,2]},"mcpOAuth":{"x":1}})",
       "{\n  \"claudeAiOauth\": {\n    \"accessToken\": \"tok-1\",\n"
       "    \"expiresAt\": 4853600000000,\n    \"extra\": [\n      1,\n      2\n    ],\n"
       "    \"rateLimitTier\": \"unknown\",\n    \"refreshToken\": \"r-9\",\n"
       "    \"scopes\": [\n      \"user:inference\"\n    ],\n    \"subscriptionType\": \"pro\"\n"
       "  },\n  \"mcpOAuth\": {\n    \"x\": 1\n  },\n  \"organizationUuid\": null\n}"},
      {"current token without scopes gets them", R"({"claudeCodeOauthToken":"tok-1"})",
       R"({"claudeAiOauth":{"accessToken":"tok-1"},"organizationUuid":"org"})",
       "{\n  \"claudeAiOauth\": {\n    \"accessToken\": \"tok-1\",\n"
       "    \"expiresAt\": 4853600000000,\n    \"rateLimitTier\": \"unknown\",\n"
       "    \"refreshToken\": null,\n    \"scopes\": [\n      \"user:inference\",\n"
       "      \"user:profile\",\n      \"user:sessions:claude_code\"\n    ],\n"
       "    \"subscriptionType\": \"max\"\n  },\n  \"organizationUuid\": \"org\"\n}"},
      {"unreadable old file counts as empty", R"({"claudeCodeOauthToken":"tok-1"})", "{oops",
       fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.set_settings(c.settings);
    if (c.before) {
      fs::create_directories(h.credentials().parent_path());
      write_raw(h.credentials(), *c.before);
    }
    auto r = seed_claude_credentials(h.ctx());
    // Every case succeeds, including the ones that write nothing.
    EXPECT_TRUE(r) << r.error();
    if (c.after) {
      EXPECT_EQ(read_raw(h.credentials()), *c.after);
      EXPECT_EQ(mode_of(h.credentials()), 0600u);
    } else if (c.before) {
      EXPECT_EQ(read_raw(h.credentials()), *c.before);
    } else {
      // With nothing to write, not even the .claude folder may be created.
      EXPECT_FALSE(fs::exists(h.home / ".claude"));
    }
    EXPECT_FALSE(fs::exists(h.credentials().string() + ".tmp"));
  }
}

// With no home, both seeds fail with "no home dir" when they have something to write; credentials
// without a token still succeed, so the token check comes before the home check.
TEST(CliSeeds, NoHomeFolder) {
  Home h;
  h.set_settings(R"({"workingDir":"/w","claudeCodeOauthToken":"tok"})");
  SeedContext ctx = h.ctx();
  ctx.home.reset();
  EXPECT_EQ(seed_claude_trust(ctx).error(), "no home dir");
  EXPECT_EQ(seed_claude_credentials(ctx).error(), "no home dir");
  h.set_settings(R"({"workingDir":"/w"})");
  EXPECT_TRUE(seed_claude_credentials(ctx));  // without a token nothing is needed
}

// Expiry is now plus the lifetime; a negative now counts as 0 (-5 gives exactly the lifetime), and
// a sum past the int64 maximum is clamped to it, so one millisecond over still gives kMax.
TEST(CliSeeds, ExpiryIsAHundredYearsOnSaturating) {
  EXPECT_EQ(seeded_token_expiry_ms(kNow), 4'853'600'000'000);
  EXPECT_EQ(seeded_token_expiry_ms(-5), kSeededTokenLifetimeMs);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(seeded_token_expiry_ms(kMax - kSeededTokenLifetimeMs), kMax);
  EXPECT_EQ(seeded_token_expiry_ms(kMax - kSeededTokenLifetimeMs + 1), kMax);
}

// Symlinks at both temporary names point to a file outside home; the seeds must replace them
// rather than write through them, leaving "keep me" intact and both final files regular.
TEST(CliSeeds, TemporaryFileIsNeverALinkWeFollow) {
  Home h;
  h.set_settings(R"({"workingDir":"/w","claudeCodeOauthToken":"tok-1"})");
  fs::create_directories(h.credentials().parent_path());
  write_raw(h.tmp / "victim", "keep me");
  fs::create_symlink(h.tmp / "victim", h.credentials().string() + ".tmp");
  fs::create_symlink(h.tmp / "victim", h.home / ".claude.json.tmp");
  ASSERT_TRUE(seed_claude_credentials(h.ctx()));
  ASSERT_TRUE(seed_claude_trust(h.ctx()));
  EXPECT_EQ(read_raw(h.tmp / "victim"), "keep me");
  EXPECT_NE(read_raw(h.credentials()).find("tok-1"), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(h.credentials()));
  EXPECT_FALSE(fs::is_symlink(h.trust()));
}

TEST(CliSeeds, ConcurrentCredentialsSeedsAreSerialised) {
  // Two settings folders with different tokens, so every run rewrites the
  // same credentials file through the same temporary name.
  Home h;
  h.set_settings(R"({"claudeCodeOauthToken":"tok-a"})");
  fs::create_directories(h.tmp / "settings-b");
  write_raw(h.tmp / "settings-b" / "settings.json", R"({"claudeCodeOauthToken":"tok-b"})");
  // Four threads run 25 seeds each with alternating tokens; any run that fails, for example from a
  // clash on the shared temporary name, is counted.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SeedContext ctx = h.ctx();
      if (t % 2) ctx.settings_dir = h.tmp / "settings-b";
      for (int i = 0; i < 25; ++i)
        if (!seed_claude_credentials(ctx)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto text = read_raw(h.credentials());
  // Which thread finishes last is not fixed, so either token is accepted.
  EXPECT_TRUE(text.find("tok-a") != std::string::npos || text.find("tok-b") != std::string::npos);
}

}  // namespace
}  // namespace wm
