// What a machine's strips are drawn from: its changes of reachability and its wakes, as
// kept, and its state now from the rendezvous (a lapse into silence is kept only once the
// next change notices it; the live state shows it at once). Reads the stores: slow, so
// called off the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "regserver/history/day_strip.h"
#include "regserver/history/reach_history.h"
#include "regserver/history/wake_history.h"
#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

// The span the longest strip covers.
inline constexpr std::chrono::hours kStripSpan{24 * 7};

StripInput ReadStrip(const std::string& id, ReachHistory& reach, WakeHistory& wakes,
                     const std::optional<MachineStatus>& status,
                     std::chrono::seconds reachableWindow, std::int64_t nowMs);

}  // namespace vantoro::regserver
