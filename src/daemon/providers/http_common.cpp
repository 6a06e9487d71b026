/*
 * Turns HTTP failures and error answers into provider errors with the API key removed from their
 * text, and reads a successful answer as JSON.
 */
#include "daemon/providers/http_common.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace wm {

std::string status_body_excerpt(std::string_view body) {
  return std::string(utf8::take_chars(utf8::lossy(body), kStatusBodyChars));
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes after the inserted mark, so a mark is never matched again. For example,
  // secret ab in xabab yields x[redacted][redacted].
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMark);
    at += kMark.size();
  }
  return text;
}

ProviderError redact_secret(ProviderError error, std::string_view secret) {
  error.message = redact_secret(std::move(error.message), secret);
  return error;
}

ProviderError http_send_error(const HttpError& e, std::string_view api) {
  // A timeout counts as unreachable whatever its error kind, so it falls through the cascade
  // instead of being retried.
  if (e.kind == HttpErrorKind::Unreachable || e.timed_out) {
    return ProviderError::unavailable(fmt::format("{} unreachable: {}", api, e.message));
  }
  return ProviderError::transient(fmt::format("{} request failed: {}", api, e.message));
}

Task<Result<HttpStream, ProviderError>> open_checked(HttpClient client, HttpRequest req,
                                                     std::string secret, std::string api,
                                                     StatusErrorFn status_error) {
  auto res = co_await client.open(std::move(req));
  if (!res) co_return unexpected(redact_secret(http_send_error(res.error(), api), secret));
  // An error body is read in full and redacted before status_error cuts it; if that read fails,
  // the error is built from an empty body. The finished error is redacted again as a whole.
  if (!is_success_status(res->status())) {
    auto text = co_await res->read_to_end();
    std::string body = text ? redact_secret(std::move(*text), secret) : std::string();
    co_return unexpected(redact_secret(status_error(res->status(), body), secret));
  }
  co_return std::move(*res);
}

Task<Result<Json, ProviderError>> read_json_body(HttpStream& http, std::string service,
                                                 std::string secret) {
  auto text = co_await http.read_to_end();
  if (!text) {
    co_return unexpected(ProviderError::transient(redact_secret(
        fmt::format("parse {} response JSON: {}", service, text.error().message), secret)));
  }
  auto parsed = parse_json(*text);
  if (!parsed) {
    co_return unexpected(ProviderError::transient(
        redact_secret(fmt::format("parse {} response JSON: {}", service, parsed.error()), secret)));
  }
  co_return std::move(*parsed);
}

}  // namespace wm
