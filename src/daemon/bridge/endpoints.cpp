/*
 * Builds the addresses, header and log-safe texts that bridge requests use. Job endpoints share
 * one form, bridge_job_url, which encodes the job id with encode_query_value and appends the
 * attempt id only when there is one. result_url and cancel_ack_url only fix its kind. redact_token
 * and bridge_status_text prepare service replies for log lines.
 */
#include "daemon/bridge/endpoints.hpp"

#include <fmt/format.h>

namespace wm {

std::vector<std::string> bridge_capability_list() {
  std::vector<std::string> out;
  std::string_view rest = kBridgeCapabilities;
  for (;;) {
    auto comma = rest.find(',');
    // substr with npos takes the rest, so the last piece is kept; empty pieces between commas are
    // kept too.
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble first, then low, in uppercase hex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

namespace {
std::string with_attempt(std::string url, const std::optional<std::string>& attempt_id) {
  if (attempt_id) {
    // Appended with '&' because the URL passed in already holds ?jobId=.
    url += "&bridgeAttemptId=";
    url += encode_query_value(*attempt_id);
  }
  return url;
}
}  // namespace

std::string bridge_job_url(std::string_view base, std::string_view kind, std::string_view job_id,
                           const std::optional<std::string>& attempt_id) {
  return with_attempt(
      fmt::format("{}/bridge/jobs/{}?jobId={}", base, kind, encode_query_value(job_id)),
      attempt_id);
}

std::string result_url(std::string_view base, std::string_view job_id,
                       const std::optional<std::string>& attempt_id) {
  return bridge_job_url(base, "result", job_id, attempt_id);
}

std::string cancel_ack_url(std::string_view base, std::string_view job_id,
                           const std::optional<std::string>& attempt_id) {
  return bridge_job_url(base, "cancel_ack", job_id, attempt_id);
}

std::string heartbeat_url(std::string_view base) {
  return fmt::format("{}/bridge/heartbeat", base);
}

HttpHeader bearer_header(const BridgeConfig& config) {
  return {"Authorization", "Bearer " + config.token};
}

bool is_header_value_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and above pass, so UTF-8 text is accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string redact_token(std::string_view text, const BridgeConfig& config) {
  std::string out(text);
  // An empty token would match at every position, so the text is returned unchanged.
  if (config.token.empty()) return out;
  static constexpr std::string_view kMark = "[redacted]";
  for (std::size_t at = out.find(config.token); at != std::string::npos;
       at = out.find(config.token, at + kMark.size())) {
    out.replace(at, config.token.size(), kMark);
  }
  return out;
}

std::string bridge_status_text(int status) {
  std::string text = http_status_text(status);
  // A text without a space is taken as a bare number with no phrase.
  if (text.find(' ') == std::string::npos) text += " <unknown status code>";
  return text;
}

}  // namespace wm
