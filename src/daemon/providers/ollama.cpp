/*
 * Lets the cascade use a local Ollama server through its OpenAI-style chat endpoint. The base
 * address is read from the settings on each call and normalized by ollama_base_url. Requests are
 * mapped with to_openai_request and answers with openai_response_to_message. Models whose names
 * start with claude are turned away as Unavailable, so the cascade falls through. Health is a GET
 * of /api/tags using a separate client with the probe timeout.
 */
#include "daemon/providers/ollama.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "daemon/providers/http_common.hpp"
#include "daemon/providers/openai_mapping.hpp"

namespace wm {

namespace {

// Read on every call, so a changed setting applies to the next request.
std::string base_url(const SharedSettings& settings) {
  return ollama_base_url(settings->read([](const DaemonSettings& s) { return s.ollama_base_url; }));
}

std::string family_refusal(std::string_view model) {
  return fmt::format(
      "Ollama does not serve Anthropic-family models ({}); this provider only handles models "
      "present in Ollama's local registry",
      model);
}

// Uses a fresh client limited to the probe timeout rather than the provider's shared client. A
// send failure and a non-2xx status both mark the provider down, and the reason names the address
// but not the error.
Task<ProviderHealth> ollama_probe(SharedSettings settings, OllamaTimeouts timeouts) {
  std::string tags = base_url(settings) + "/api/tags";
  HttpClient client(HttpClientConfig{.total_timeout = timeouts.probe});
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(tags);
  auto res = co_await client.open(std::move(req));
  if (res && is_success_status(res->status())) co_return ProviderHealth::up();
  co_return ProviderHealth::down(fmt::format("Ollama not reachable at {}", base_url(settings)));
}

Task<Result<MessageRecord, ProviderError>> ollama_complete(SharedSettings settings,
                                                           HttpClient client,
                                                           ProviderRequest request) {
  const auto& model = request.params.model;
  // An Anthropic-family model is Unavailable, not Refused, so the cascade tries the next provider
  // instead of stopping.
  if (model && is_anthropic_family(*model)) {
    co_return unexpected(ProviderError::unavailable(family_refusal(*model)));
  }
  std::string chat = base_url(settings) + "/v1/chat/completions";
  Json body = to_openai_request(request.params, false);

  // Latency starts before the body is serialized and covers sending, reading and parsing the
  // answer.
  auto start = Clock::now();
  HttpRequest req;
  req.method = "POST";
  req.url = chat;
  // No key is sent here, so these error texts are not redacted.
  req.headers.push_back({"content-type", "application/json"});
  req.body = dump_json(body);
  auto res = co_await client.open(std::move(req));
  if (!res) {
    const HttpError& e = res.error();
    if (e.kind == HttpErrorKind::Unreachable || e.timed_out) {
      co_return unexpected(
          ProviderError::unavailable(fmt::format("Ollama unreachable at {}: {}", chat, e.message)));
    }
    co_return unexpected(
        ProviderError::transient(fmt::format("Ollama request failed: {}", e.message)));
  }
  int status = res->status();
  // Every non-2xx status, 4xx included, is Transient here, so the cascade retries it twice before
  // moving on. The text names the chat address and quotes at most 500 characters of the body.
  if (!is_success_status(status)) {
    auto text = co_await res->read_to_end();
    co_return unexpected(ProviderError::transient(fmt::format(
        "Ollama {} at {}: {}", status, chat, status_body_excerpt(text ? *text : std::string()))));
  }
  auto text = co_await res->read_to_end();
  if (!text) {
    co_return unexpected(ProviderError::transient(
        fmt::format("parse Ollama response JSON: {}", text.error().message)));
  }
  auto parsed = parse_json(*text);
  if (!parsed) {
    co_return unexpected(
        ProviderError::transient(fmt::format("parse Ollama response JSON: {}", parsed.error())));
  }
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  MessageRecord record =
      openai_response_to_message(*parsed, static_cast<uint64_t>(latency.count()));
  // Set after mapping, replacing whatever provider value the mapping left in the record.
  record.provider = "ollama";
  co_return record;
}

Task<Result<EventStream, ProviderError>> ollama_stream(ProviderRequest request) {
  const auto& model = request.params.model;
  if (model && is_anthropic_family(*model)) {
    co_return unexpected(ProviderError::unavailable(
        fmt::format("Ollama does not serve Anthropic-family models ({})", *model)));
  }
  co_return unexpected(ProviderError::unavailable(
      "Ollama streaming not implemented yet \u2014 fall through to next provider"));
}

}  // namespace

// An empty setting gives the default address. Trailing slashes are stripped so that appended paths
// such as /api/tags never produce a double slash. A setting made only of slashes becomes empty
// rather than the default.
std::string ollama_base_url(std::string_view setting) {
  if (setting.empty()) return std::string(kDefaultOllamaBaseUrl);
  while (!setting.empty() && setting.back() == '/') setting.remove_suffix(1);
  return std::string(setting);
}

// Matches case-insensitively in ASCII only: claude, Claude-3 and CLAUDE_X match, while claudette,
// or a name with claude later in it, does not.
bool is_anthropic_family(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view m(lower);
  return m == "claude" || m.starts_with("claude-") || m.starts_with("claude_");
}

// The timeouts are kept for the probe; complete uses the stored client as given.
OllamaProvider::OllamaProvider(SharedSettings settings, HttpClient client, OllamaTimeouts timeouts)
    : settings_(std::move(settings)), client_(std::move(client)), timeouts_(timeouts) {}

Task<ProviderHealth> OllamaProvider::probe() {
  return ollama_probe(settings_, timeouts_);
}

Task<Result<MessageRecord, ProviderError>> OllamaProvider::complete(ProviderRequest request) {
  return ollama_complete(settings_, client_, std::move(request));
}

Task<Result<EventStream, ProviderError>> OllamaProvider::stream(ProviderRequest request) {
  return ollama_stream(std::move(request));
}

}  // namespace wm
