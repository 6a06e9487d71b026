#pragma once
// Provider stream items rewritten as the job service's event objects (the
// Anthropic streaming shape, with the call id under `_wm`), and the wall
// clock that stamps the bridge's own events.
#include <cstdint>

#include "base/json.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

// One event object per item, keys sorted; strings copied whole.
Json stream_event_to_bridge_json(const StreamEvent& event);

// Wall clock in whole milliseconds since the Unix epoch (0 before it).
uint64_t now_unix_ms();

}  // namespace wm
