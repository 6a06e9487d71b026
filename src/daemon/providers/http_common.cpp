#include "daemon/providers/http_common.hpp"

#include "base/utf8.hpp"

namespace wm {

std::string status_body_excerpt(std::string_view body) {
  return std::string(utf8::take_chars(utf8::lossy(body), kStatusBodyChars));
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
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

}  // namespace wm
