// Fencing between servers that share one database. Each server holds a lease in the
// `servers` table and acts (acknowledges keep-alives, moves endpoints, sends wakes) only
// while its own lease runs; a server that changed a registration answers only once every
// other server whose lease runs has acknowledged the change (it dropped the old patterns),
// or that server's lease has run out. This class is the bookkeeping, without the database:
// the store feeds it what its watcher reads and hears.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vantoro::regserver {

class PeerFence {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PeerFence(std::chrono::milliseconds lease) : lease_(lease) {}
    std::chrono::milliseconds Lease() const { return lease_; }

    // This server's own lease: it acts until `sentAt + lease`, `sentAt` taken before the
    // renewal left, so its view always ends no later than the database's. Counted on the
    // boot clock, which goes on while the host sleeps: a lease does not outlive a suspend.
    bool Acting() const { return BootNanoseconds() < actUntil_.load(); }
    void ActFrom(Clock::time_point sentAt);
    void StopActing() { actUntil_.store(0); }

    // Another server's lease as read from the database: `remaining` seconds left at
    // `readAt` (receipt of the answer, so the estimate ends no earlier than the lease).
    struct PeerRow {
        std::int64_t id = 0;
        double remaining = 0;
    };
    // The whole table as just read: peers not in it are gone.
    void Refresh(const std::vector<PeerRow>& rows, Clock::time_point readAt);
    // One peer as just read; nullopt: its row is gone.
    void Update(std::int64_t id, std::optional<double> remaining, Clock::time_point readAt);
    void Remove(std::int64_t id);

    // `peer` has applied this server's changes up to `seq` (changes of one server reach
    // each other server in commit order, and its own numbers rise in that order).
    void Acked(std::int64_t peer, std::int64_t seq);
    // A change this server committed.
    void Committed(std::int64_t seq);
    std::int64_t LastCommitted() const { return lastCommitted_.load(); }

    // Where a wait for `seq` stands: finished, or the peers whose estimated lease ended
    // (to be read again from the database) and the earliest end still to come.
    struct Owing {
        bool done = true;
        std::vector<std::int64_t> recheck;
        std::optional<Clock::time_point> earliest;
    };
    Owing Check(std::int64_t seq);

    // Reads a peer's lease from the database when its estimate ran out: false when it
    // could not be read, else `remaining` seconds (nullopt: the row is gone).
    using Recheck = std::function<bool(std::int64_t peer, std::optional<double>& remaining)>;
    // Blocks until every peer whose lease runs has acknowledged `seq` or its lease ended.
    // false when `limit` passed first.
    bool Await(std::int64_t seq, const Recheck& recheck, Clock::duration limit);

    // Wakes waiters, e.g. when the store stops.
    void Poke();

  private:
    struct Peer {
        Clock::time_point leaseEnd;
        bool lapsed = false;
        std::int64_t acked = 0;
    };
    static Clock::time_point EndOf(double remaining, Clock::time_point readAt);
    static std::int64_t BootNanoseconds();
    void SetLocked(std::int64_t id, double remaining, Clock::time_point readAt);

    const std::chrono::milliseconds lease_;
    std::atomic<std::int64_t> actUntil_{0};  // boot clock, nanoseconds
    std::atomic<std::int64_t> lastCommitted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int64_t, Peer> peers_;
    std::uint64_t generation_ = 0;  // counts news for waiters
};

}  // namespace vantoro::regserver
