// The bridge configuration from the WM_BRIDGE_ variables, and the token hint
// that stands for the device token in the start-up line.
#include "daemon/bridge/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/sha256.hpp"

namespace wm {
namespace {

using Env = std::map<std::string, std::string>;

// Adapts a map to the lookup callback, returning nullptr for a missing name as for an unset
// variable. The map is captured by reference, so it must outlive the callback.
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// A config is produced only when WM_BRIDGE_ENABLED is 1 or true in any letter case, with no
// surrounding spaces, and both the URL and the token are non-empty. Any other value, including
// yes, on, 2 and non-UTF-8 bytes, gives nullptr.
TEST(BridgeConfigFromEnv, EnabledOnlyWithTheSwitchUrlAndToken) {
  const Env base = {{"WM_BRIDGE_URL", "https://jobs.example/api"},
                    {"WM_BRIDGE_DEVICE_TOKEN", "tok-123"}};
  struct Case {
    const char* name;
    Env extra;
    bool enabled;
  };
  const Case cases[] = {
      {"1", {{"WM_BRIDGE_ENABLED", "1"}}, true},
      {"true", {{"WM_BRIDGE_ENABLED", "true"}}, true},
      {"TRUE", {{"WM_BRIDGE_ENABLED", "TRUE"}}, true},
      {"TrUe", {{"WM_BRIDGE_ENABLED", "TrUe"}}, true},
      {"yes", {{"WM_BRIDGE_ENABLED", "yes"}}, false},
      {"on", {{"WM_BRIDGE_ENABLED", "on"}}, false},
      {"2", {{"WM_BRIDGE_ENABLED", "2"}}, false},
      {"true with spaces", {{"WM_BRIDGE_ENABLED", " true"}}, false},
      {"unset", {}, false},
      {"not UTF-8", {{"WM_BRIDGE_ENABLED", "tru\xff"}}, false},
      {"empty token", {{"WM_BRIDGE_ENABLED", "1"}, {"WM_BRIDGE_DEVICE_TOKEN", ""}}, false},
      {"empty url", {{"WM_BRIDGE_ENABLED", "1"}, {"WM_BRIDGE_URL", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.extra;
    // map insert skips keys that are already present, which is why the case's own entries override
    // base.
    env.insert(base.begin(), base.end());  // extra entries win
    auto cfg = bridge_config_from_env(lookup(env));
    EXPECT_EQ(cfg != nullptr, c.enabled);
  }
}

// The URL loses its trailing slashes, even down to an empty string, and an empty result there
// still yields a config. A label that is set but empty stays an empty string rather than nullopt.
// A job cap that is negative, non-numeric or empty falls back to 0.
TEST(BridgeConfigFromEnv, Members) {
  struct Case {
    const char* name;
    Env env;
    std::string url;
    std::optional<std::string> label;
    uint64_t max_jobs;
  };
  const Env on = {{"WM_BRIDGE_ENABLED", "true"}, {"WM_BRIDGE_DEVICE_TOKEN", "tok"}};
  auto with = [&on](Env more) {
    more.insert(on.begin(), on.end());
    return more;
  };
  const Case cases[] = {
      {"plain", with({{"WM_BRIDGE_URL", "https://j/x"}}), "https://j/x", std::nullopt, 0},
      {"trailing slashes", with({{"WM_BRIDGE_URL", "https://j/x///"}}), "https://j/x", std::nullopt,
       0},
      {"only slashes", with({{"WM_BRIDGE_URL", "///"}}), "", std::nullopt, 0},
      {"empty label", with({{"WM_BRIDGE_URL", "u"}, {"WM_BRIDGE_DEVICE_LABEL", ""}}), "u", "", 0},
      {"label", with({{"WM_BRIDGE_URL", "u"}, {"WM_BRIDGE_DEVICE_LABEL", "desk"}}), "u", "desk", 0},
      {"+3 jobs", with({{"WM_BRIDGE_URL", "u"}, {"WM_BRIDGE_MAX_CONCURRENT_JOBS", "+3"}}), "u",
       std::nullopt, 3},
      {"-1 jobs", with({{"WM_BRIDGE_URL", "u"}, {"WM_BRIDGE_MAX_CONCURRENT_JOBS", "-1"}}), "u",
       std::nullopt, 0},
      {"letters", with({{"WM_BRIDGE_URL", "u"}, {"WM_BRIDGE_MAX_CONCURRENT_JOBS", "ab"}}), "u",
       std::nullopt, 0},
      {"empty jobs", with({{"WM_BRIDGE_URL", "u"}, {"WM_BRIDGE_MAX_CONCURRENT_JOBS", ""}}), "u",
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = bridge_config_from_env(lookup(c.env));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->url, c.url);
    EXPECT_EQ(cfg->token, "tok");
    EXPECT_EQ(cfg->label, c.label);
    EXPECT_EQ(cfg->max_concurrent_jobs, c.max_jobs);
  }
}

// Accepts only an optional single plus sign followed by decimal digits, with leading zeros
// allowed, up to 2^64−1. One more than that overflows to nullopt, as do empty text, a lone sign, a
// minus sign, whitespace on either side, an exponent and a doubled sign.
TEST(BridgeConfigFromEnv, ParseEnvUsize) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_usize(c.text), c.want) << c.text;
}

// The hint is the device-token prefix, then the first 8 hex digits of the token's SHA-256, then an
// ellipsis. This holds whether or not the token itself starts with the prefix. The leak check
// confirms that the first four characters after any prefix do not appear in the hint.
TEST(BridgeConfigFromEnv, HintShowsNoPartOfTheToken) {
  for (const std::string& token :
       {std::string("abcde"), std::string(kDeviceTokenPrefix) + "0123456789abcdef"}) {
    SCOPED_TRACE(token);
    const std::string hint = device_token_hint(token);
    EXPECT_EQ(hint, std::string(kDeviceTokenPrefix) + sha256_hex(token).substr(0, 8) + "…");
    std::string_view rest = token;
    // The prefix is stripped before sampling, because the hint always begins with that prefix
    // anyway.
    if (rest.starts_with(kDeviceTokenPrefix)) rest.remove_prefix(kDeviceTokenPrefix.size());
    EXPECT_EQ(hint.find(rest.substr(0, 4)), std::string::npos);
  }
  // Pins sha256_hex to the standard SHA-256 test vector for abc, so the hint checks above rest on
  // a correct hash.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace wm
