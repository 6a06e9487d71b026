/*
 * Walks a fixed list of providers for one request and returns the first answer together with the
 * name of the provider that gave it. Complete and stream share one template, walk, which differs
 * only in the call it makes and the wording of its retry log line. With a pin, the named provider
 * is called once. Otherwise each provider is probed and down ones are skipped, and the kind of
 * error decides whether to retry, fall through or stop.
 */
#include "daemon/providers/cascade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"

// g++ 12 misreads Asio's recycled coroutine-frame allocation once a
// coroutine is inlined into another (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wm {

namespace {

// Two retries after the first attempt, so a provider gets at most three attempts per request.
constexpr unsigned kMaxRetries = 2;
constexpr std::size_t kLoggedMessageChars = 120;

// Cuts an error message to 120 characters for a log line, replacing invalid UTF-8 first so that
// the cut works on characters.
std::string logged_message(std::string_view message) {
  if (utf8::is_valid(message)) return std::string(utf8::take_chars(message, kLoggedMessageChars));
  std::string clean = utf8::lossy(message);
  return std::string(utf8::take_chars(clean, kLoggedMessageChars));
}

enum class Operation { Complete, Stream };

template <class T>
using Answer = std::pair<T, std::string>;

template <class T, class Call>
Task<Result<Answer<T>, ProviderError>> walk(ProviderRequest request, Cascade cascade,
                                            std::optional<std::string> pin, Call call,
                                            Operation operation) {
  // A pin skips probe, retries and fall-through; any error from the pinned provider is returned
  // unchanged.
  if (pin) {
    ProviderPtr provider = cascade.find(*pin);
    if (!provider) {
      co_return unexpected(ProviderError::refused(fmt::format("unknown provider: {}", *pin)));
    }
    auto result = co_await call(provider, std::move(request));
    if (!result) co_return unexpected(std::move(result.error()));
    co_return Answer<T>{std::move(*result), std::string(provider->name())};
  }

  // Holds the error from the last provider that was down or failed; that error is returned when no
  // provider answers.
  std::optional<ProviderError> recorded;
  for (const ProviderPtr& provider : cascade.providers()) {
    ProviderHealth health = co_await provider->probe();
    // A down provider is not called. Its reason becomes the recorded Unavailable error and the
    // walk moves on.
    if (health.is_down()) {
      recorded =
          ProviderError::unavailable(fmt::format("{} down: {}", provider->name(), health.reason));
      continue;
    }
    unsigned retries = 0;
    for (;;) {
      // Each attempt gets its own copy: a provider may consume its request.
      auto result = co_await call(provider, request);
      if (result) co_return Answer<T>{std::move(*result), std::string(provider->name())};
      ProviderError error = std::move(result.error());
      // Refused ends the whole walk, and later providers are not tried.
      if (error.kind == ProviderErrorKind::Refused) co_return unexpected(std::move(error));
      // A Transient error is retried on the same provider, after the first delay and then after
      // the second. With the default delays, the attempts come at once, after 250 ms, and after
      // 500 ms more. A third Transient failure, like any Unavailable error, is recorded and the
      // walk falls through.
      if (error.kind == ProviderErrorKind::Transient && retries < kMaxRetries) {
        const auto delay =
            retries == 0 ? cascade.retry_delays().first : cascade.retry_delays().second;
        ++retries;
        const auto shown = logged_message(error.message);
        if (operation == Operation::Complete) {
          log::warn(log::target::cascade, "cascade: {} transient retry {}/{} after {}ms — {}",
                    provider->name(), retries, kMaxRetries, delay.count(), shown);
        } else {
          log::warn(log::target::cascade,
                    "cascade: {} stream-connect transient retry {}/{} after {}ms — {}",
                    provider->name(), retries, kMaxRetries, delay.count(), shown);
        }
        co_await sleep_for(delay);
        continue;
      }
      recorded = std::move(error);
      break;
    }
  }
  if (recorded) co_return unexpected(std::move(*recorded));
  // Reached only with an empty provider list, since every provider that fails or is down records
  // an error.
  co_return unexpected(ProviderError::unavailable("no providers configured"));
}

}  // namespace

// A null provider aborts the process at construction, so later code dereferences providers without
// checking them.
Cascade::Cascade(std::vector<ProviderPtr> providers, CascadeRetryDelays delays)
    : providers_(std::move(providers)), delays_(delays) {
  for (const auto& p : providers_)
    if (!p) std::abort();
}

// Kinds are compared by their numeric value, so that value sets the cascade order.
Cascade Cascade::ordered_by_kind(std::vector<ProviderPtr> providers, CascadeRetryDelays delays) {
  std::stable_sort(providers.begin(), providers.end(),
                   [](const ProviderPtr& a, const ProviderPtr& b) {
                     return static_cast<uint8_t>(a->kind()) < static_cast<uint8_t>(b->kind());
                   });
  return Cascade(std::move(providers), delays);
}

// Linear search in cascade order; with duplicate names, only the first can ever be pinned.
ProviderPtr Cascade::find(std::string_view name) const {
  for (const auto& p : providers_)
    if (p->name() == name) return p;
  return nullptr;
}

std::vector<std::string> Cascade::names() const {
  std::vector<std::string> out;
  out.reserve(providers_.size());
  for (const auto& p : providers_) out.emplace_back(p->name());
  return out;
}

Task<Result<CascadeMessage, ProviderError>> cascade_complete(ProviderRequest request,
                                                             Cascade cascade,
                                                             std::optional<std::string> pin) {
  auto result = co_await walk<MessageRecord>(
      std::move(request), std::move(cascade), std::move(pin),
      [](ProviderPtr p, ProviderRequest r) { return p->complete(std::move(r)); },
      Operation::Complete);
  if (!result) co_return unexpected(std::move(result.error()));
  co_return CascadeMessage{std::move(result->first), std::move(result->second)};
}

Task<Result<CascadeStream, ProviderError>> cascade_stream(ProviderRequest request, Cascade cascade,
                                                          std::optional<std::string> pin) {
  auto result = co_await walk<EventStream>(
      std::move(request), std::move(cascade), std::move(pin),
      [](ProviderPtr p, ProviderRequest r) { return p->stream(std::move(r)); }, Operation::Stream);
  if (!result) co_return unexpected(std::move(result.error()));
  co_return CascadeStream{std::move(result->first), std::move(result->second)};
}

}  // namespace wm
