#pragma once
// The one entry through which a request reaches a provider: an ordered list
// walked with probe, transient retries and fall-through by error kind, or a
// single call to a pinned provider.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

// Waits before the two retries after a transient failure.
struct CascadeRetryDelays {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds second{500};
};

// Built once at start and never changed; copies share the providers. Calls
// keep no state in it, so it is walked without a lock.
class Cascade {
 public:
  Cascade() = default;
  // Providers in the given order.
  explicit Cascade(std::vector<ProviderPtr> providers, CascadeRetryDelays delays = {});
  // Providers ordered by kind, ascending; equal kinds keep their order.
  static Cascade ordered_by_kind(std::vector<ProviderPtr> providers,
                                 CascadeRetryDelays delays = {});

  const std::vector<ProviderPtr>& providers() const { return providers_; }
  const CascadeRetryDelays& retry_delays() const { return delays_; }
  // The first provider whose name equals `name` exactly, or null.
  ProviderPtr find(std::string_view name) const;
  // Provider names in cascade order.
  std::vector<std::string> names() const;

 private:
  std::vector<ProviderPtr> providers_;
  CascadeRetryDelays delays_;
};

struct CascadeMessage {
  MessageRecord record;
  std::string provider;  // name() of the provider that answered
};

struct CascadeStream {
  EventStream stream;
  std::string provider;  // name() of the provider that opened it
};

// A whole answer. With a pin, only the first provider of that exact name is
// called, once, without probe or retry; an unknown pin is Refused.
Task<Result<CascadeMessage, ProviderError>> cascade_complete(ProviderRequest request,
                                                             Cascade cascade,
                                                             std::optional<std::string> pin);

// The same rules for opening a stream; only the opening is retried.
Task<Result<CascadeStream, ProviderError>> cascade_stream(ProviderRequest request, Cascade cascade,
                                                          std::optional<std::string> pin);

}  // namespace wm
