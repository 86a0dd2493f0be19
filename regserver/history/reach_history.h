// Each machine's days: when it was reachable, silent or gone, kept as the changes between
// them (the rendezvous tells of them; a keep-alive that changes nothing is never written).
// Written in batches on a thread of its own, never on the event loop; kept for a bounded
// time and a bounded count per machine, like the wake history.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

struct ReachOptions {
    std::chrono::seconds keep{std::chrono::hours(24 * 7)};
    std::size_t perMachine = 2000;
    std::chrono::milliseconds pruneEvery{std::chrono::hours(1)};
    // A failed write stays queued and is tried again this often.
    std::chrono::milliseconds writeRetry{2000};
    // Changes waiting for the store, at most (a database out of reach for long): past it
    // new ones are dropped, and the log says so once a spell.
    std::size_t maxQueued = 100000;
};

class ReachHistory {
  public:
    // `nowMs` (milliseconds since 1970) empty: the system's clock.
    ReachHistory(OperatorStore& store, Log& log, ReachOptions options = {},
                 std::function<std::int64_t()> nowMs = {});
    // Stop().
    ~ReachHistory();
    ReachHistory(const ReachHistory&) = delete;
    ReachHistory& operator=(const ReachHistory&) = delete;

    // Starts the writer, which also prunes every `pruneEvery` (once at once).
    void Start();
    // RendezvousConfig::reachChanged: queued for the writer, which is woken at once (or
    // dropped, past `maxQueued`).
    void Changed(std::vector<ReachRecord> changes);
    // Writes what is queued (one last try) and ends the writer.
    void Stop();
    // Returns once everything told before the call was written or its write failed.
    void Flush();

    // A machine's changes from `since` on (milliseconds since 1970), led by the state it
    // was in then; the store's read, bounded by `limit`.
    std::vector<ReachRecord> Of(const std::string& id, std::int64_t since,
                                std::size_t limit = 2000);
    long Prune();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro::regserver
