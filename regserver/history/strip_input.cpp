/*
 * Gathers what a machine's strips are drawn from over the last kStripSpan: its stored reachability
 * changes, its sent wakes, and a silent change that the live status shows before the store has it.
 */
#include "regserver/history/strip_input.h"

#include <algorithm>

namespace vantoro::regserver {

StripInput ReadStrip(const std::string& id, ReachHistory& reach, WakeHistory& wakes,
                     const std::optional<MachineStatus>& status,
                     std::chrono::seconds reachableWindow, std::int64_t nowMs) {
    StripInput in;
    in.id = id;
    in.now = nowMs;
    const std::int64_t since = nowMs - std::chrono::milliseconds(kStripSpan).count();
    in.changes = reach.Of(id, since);
    // The lapse is taken as the last keep-alive plus the window: a keep-alive at 1000 s with a 90
    // s window gives silence from 1090000 ms, never earlier than the last change.
    if (status && !status->reachable && status->lastKeepAlive && !in.changes.empty() &&
        in.changes.back().state == "reachable") {
        const std::int64_t lapsed = (*status->lastKeepAlive + reachableWindow.count()) * 1000;
        in.changes.push_back({id, std::max(lapsed, in.changes.back().at), "silent"});
    }
    for (const WakeRecord& w : wakes.Of(id)) {
        // Only wakes that were sent and whose first datagram falls within the span are marked.
        if (w.result != "sent" || w.sent.empty() || w.sent.front() < since) {
            continue;
        }
        StripWake mark;
        mark.at = w.sent.front();
        if (w.backAt) {
            mark.backAfter = *w.backAt - w.sent.front();
        }
        mark.notBack = wakes.CameBack(w) == std::optional(false);
        in.wakes.push_back(mark);
    }
    return in;
}

}  // namespace vantoro::regserver
