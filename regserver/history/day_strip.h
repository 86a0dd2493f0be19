// Pictures of a machine's days, drawn as SVG on the server: a horizontal bar over the last
// 24 hours or 7 days, one segment per state (reachable, silent, gone, each its own height
// and with a <title>, so colour is never all that tells them apart), and each wake marked
// with how long the machine took to come back. No script and no style attribute: the pages
// run under a strict Content-Security-Policy; classes are styled by the console's CSS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

// One wake as the strip marks it.
struct StripWake {
    std::int64_t at = 0;                    // the first datagram, milliseconds since 1970
    std::optional<std::int64_t> backAfter;  // milliseconds until it came back
    bool notBack = false;                   // its window passed without a return
};

// What a strip is drawn from.
struct StripInput {
    std::string id;  // raw bytes
    // Changes of reachability, oldest first, led by the state before the span
    // (ReachHistory::Of); times before the first are drawn as "no record".
    std::vector<ReachRecord> changes;
    std::vector<StripWake> wakes;
    std::int64_t now = 0;  // milliseconds since 1970: the strip's right end
};

// The strip over `span` up to `input.now`, with a time axis and a label per wake.
std::string DayStripSvg(const StripInput& input, std::chrono::hours span);
// The last 24 hours small enough for a list's row: segments and wake marks only, named as
// a whole (its aria-label says how the last wake went) with no title per part.
std::string SmallStripSvg(const StripInput& input);

}  // namespace vantoro::regserver
