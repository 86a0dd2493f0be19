/*
 * Tracks this server's own lease on the boot clock and, for each other server, an estimated lease
 * end and the highest change number it acknowledged. Refresh, Update and Acked feed it from the
 * store's watcher, while Await blocks a committing caller until each owing peer has acknowledged
 * or lapsed. All peer state sits under mutex_, and each change to it bumps generation_ and
 * notifies changed_ so a waiter in Await looks again. An estimate that ran out is read again from
 * the database through the caller's Recheck before the peer is taken as ended.
 */
#include "regserver/pg/peer_fence.h"

#include <time.h>

#include <algorithm>

namespace vantoro::regserver {

// CLOCK_BOOTTIME keeps counting through a suspend, unlike the steady clock used for peers.
std::int64_t PeerFence::BootNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Moves sentAt from the steady clock onto the boot clock by subtracting the time since it, then
// adds the lease. Example: renewal sent 200 ms ago, lease 10 s: acting ends 9.8 s from now on the
// boot clock.
void PeerFence::ActFrom(Clock::time_point sentAt) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sentAt);
    const auto lease = std::chrono::duration_cast<std::chrono::nanoseconds>(lease_);
    actUntil_.store(BootNanoseconds() - since.count() + lease.count());
}

// A negative remaining is clamped to zero, so an already lapsed lease ends at readAt.
PeerFence::Clock::time_point PeerFence::EndOf(double remaining, Clock::time_point readAt) {
    return readAt + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(std::max(remaining, 0.0)));
}

// Caller holds mutex_. operator[] creates a missing peer with acked 0, so a new peer owes every
// change; lapsed marks one whose lease had already run out at the read.
void PeerFence::SetLocked(std::int64_t id, double remaining, Clock::time_point readAt) {
    Peer& peer = peers_[id];
    peer.leaseEnd = EndOf(remaining, readAt);
    peer.lapsed = remaining <= 0;
}

void PeerFence::Refresh(const std::vector<PeerRow>& rows, Clock::time_point readAt) {
    {
        const std::lock_guard lock(mutex_);
        // Only peers still in the table keep their acknowledged number; the others are dropped
        // before the new estimates are set.
        std::map<std::int64_t, Peer> kept;
        for (const PeerRow& row : rows) {
            const auto found = peers_.find(row.id);
            if (found != peers_.end()) {
                kept[row.id] = found->second;
            }
        }
        peers_.swap(kept);
        for (const PeerRow& row : rows) {
            SetLocked(row.id, row.remaining, readAt);
        }
        ++generation_;
    }
    changed_.notify_all();
}

void PeerFence::Update(std::int64_t id, std::optional<double> remaining, Clock::time_point readAt) {
    {
        const std::lock_guard lock(mutex_);
        if (remaining) {
            SetLocked(id, *remaining, readAt);
        } else {
            peers_.erase(id);
        }
        ++generation_;
    }
    changed_.notify_all();
}

void PeerFence::Remove(std::int64_t id) {
    Update(id, std::nullopt, Clock::now());
}

void PeerFence::Acked(std::int64_t peer, std::int64_t seq) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = peers_.find(peer);
        if (found == peers_.end()) {
            return;  // not a peer we wait for; a later read of the table brings it
        }
        // max keeps the number from going down when an older acknowledgement arrives late.
        found->second.acked = std::max(found->second.acked, seq);
        ++generation_;
    }
    changed_.notify_all();
}

// The compare-exchange loop keeps lastCommitted_ at the highest seq seen, whatever order
// concurrent committers call in; a lower seq changes nothing.
void PeerFence::Committed(std::int64_t seq) {
    std::int64_t last = lastCommitted_.load();
    while (seq > last && !lastCommitted_.compare_exchange_weak(last, seq)) {
    }
}

// A peer is skipped when lapsed or already at seq; any other makes done false and goes into
// recheck when its estimate has ended, else counts toward earliest. With no peers the result is
// done.
PeerFence::Owing PeerFence::Check(std::int64_t seq) {
    const std::lock_guard lock(mutex_);
    Owing owing;
    const Clock::time_point now = Clock::now();
    for (const auto& [id, peer] : peers_) {
        if (peer.lapsed || peer.acked >= seq) {
            continue;
        }
        owing.done = false;
        if (peer.leaseEnd <= now) {
            owing.recheck.push_back(id);
        } else if (!owing.earliest || peer.leaseEnd < *owing.earliest) {
            owing.earliest = peer.leaseEnd;
        }
    }
    return owing;
}

bool PeerFence::Await(std::int64_t seq, const Recheck& recheck, Clock::duration limit) {
    const Clock::time_point giveUp = Clock::now() + limit;
    // Bounded: each turn ends, waits for news or an estimate's end, or reads a lapsed
    // estimate back from the database.
    for (int turn = 0; turn < 100000; ++turn) {
        // generation_ is read before Check, so news arriving between Check and the wait ends the
        // wait at once instead of being missed.
        std::uint64_t seen = 0;
        {
            const std::lock_guard lock(mutex_);
            seen = generation_;
        }
        const Owing owing = Check(seq);
        if (owing.done) {
            return true;
        }
        if (Clock::now() >= giveUp) {
            return false;
        }
        for (const std::int64_t id : owing.recheck) {
            const Clock::time_point readAt = Clock::now();
            std::optional<double> remaining;
            if (recheck(id, remaining)) {
                Update(id, remaining, readAt);
            } else {
                // Unreadable is never taken for ended: asked again a moment later.
                Update(id, 0.1, readAt);
            }
        }
        // After rechecks the loop runs again without waiting, since the new estimates may already
        // settle the wait or move its end.
        if (!owing.recheck.empty()) {
            continue;
        }
        // Reached only with done false and recheck empty, so earliest holds a value. Waits for
        // news, the earliest estimate's end, or giveUp, whichever comes first.
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, std::min(giveUp, *owing.earliest),
                            [&] { return generation_ != seen; });
    }
    // The turn cap ends the loop with false even if limit has not passed.
    return false;
}

void PeerFence::Poke() {
    {
        const std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

}  // namespace vantoro::regserver
