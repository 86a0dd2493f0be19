/*
 * Records reachability changes off the caller's thread. Changed appends to a shared queue under
 * the mutex and counts the call in `told`. The writer thread started by Start swaps the queue out,
 * writes it without the lock, then advances `written` and signals `done`, which Flush waits on. A
 * failed batch goes back ahead of newer changes. Pruning runs on the same thread, while Of and
 * Prune use the store from the caller's thread.
 */
#include "regserver/history/reach_history.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "regserver/core/formats.h"

namespace vantoro::regserver {

struct ReachHistory::Impl {
    Impl(OperatorStore& s, Log& l, ReachOptions o, std::function<std::int64_t()> clock)
        : store(s), log(l), options(o), nowMs(std::move(clock)) {}

    std::int64_t Now() const { return nowMs ? nowMs() : SystemNowMs(); }

    // Cuts off at now minus `keep`: with the default seven days, records older than 604800000 ms
    // before now go, along with any past the per-machine count. A negative count means failure and
    // is logged and returned as is.
    long Prune() {
        std::string error;
        const long removed =
            store.PruneReach(Now() - options.keep.count() * 1000, options.perMachine, error);
        if (removed < 0) {
            log.Write("reachability history: pruning failed: " + error);
        }
        return removed;
    }

    // The writer: what is queued in one write; a failed one stays queued, ahead of newer
    // changes, and is tried again; at the stop it gets one last try.
    void Loop() {
        std::unique_lock lock(mutex);
        auto nextPrune = std::chrono::steady_clock::now();
        for (;;) {
            // While failing, the wait is capped at writeRetry, and the predicate ignores a
            // non-empty queue, so retries come at that pace rather than on every new change.
            const auto wakeAt =
                failing ? std::min(nextPrune, std::chrono::steady_clock::now() + options.writeRetry)
                        : nextPrune;
            wake.wait_until(lock, wakeAt, [this] { return stop || (!failing && !queue.empty()); });
            // nextPrune starts at now, so the first pass prunes at once.
            if (std::chrono::steady_clock::now() >= nextPrune && !stop) {
                lock.unlock();
                Prune();
                lock.lock();
                nextPrune = std::chrono::steady_clock::now() + options.pruneEvery;
            }
            // A stop that arrives during an unlocked write is seen on the next pass, which then
            // gets the final write.
            const bool last = stop;
            if (!queue.empty()) {
                std::vector<ReachRecord> batch;
                batch.swap(queue);
                // Every call counted so far is in this batch, so `through` marks what a success
                // covers.
                const std::uint64_t through = told;
                lock.unlock();
                std::string error;
                const bool saved = store.AddReach(batch, error);
                // Only changes of state are logged, so a long outage logs once and its end once.
                if (saved && failing) {
                    log.Write("reachability history: writes work again");
                } else if (!saved && !failing) {
                    log.Write("reachability history: cannot keep " + std::to_string(batch.size()) +
                              " changes (" + error + "); retrying");
                }
                lock.lock();
                failing = !saved;
                // On the last pass a failed batch still counts as written, so Flush does not wait
                // for it. Otherwise it is put back before what arrived meanwhile: a failed [A,B]
                // with C queued leaves [A,B,C].
                if (saved || last) {
                    written = through;
                    done.notify_all();
                } else {
                    batch.insert(batch.end(), queue.begin(), queue.end());
                    queue.swap(batch);
                }
            }
            if (last) {
                return;
            }
        }
    }

    OperatorStore& store;
    Log& log;
    const ReachOptions options;
    const std::function<std::int64_t()> nowMs;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<ReachRecord> queue;
    // Counts accepted Changed calls, not single changes.
    std::uint64_t told = 0;     // batches told so far
    std::uint64_t written = 0;  // of those, how many are written (or given up on)
    bool stop = false;
    bool failing = false;
    bool dropping = false;  // changes were dropped since the queue last had room
    std::thread writer;
};

ReachHistory::ReachHistory(OperatorStore& store, Log& log, ReachOptions options,
                           std::function<std::int64_t()> nowMs)
    : impl_(std::make_unique<Impl>(store, log, options, std::move(nowMs))) {}

ReachHistory::~ReachHistory() {
    Stop();
}

// Does nothing while a writer runs. Clearing `stop` lets a stopped history start again. The thread
// holds a raw Impl pointer, which stays valid because the destructor's Stop joins it first.
void ReachHistory::Start() {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->writer.joinable()) {
        return;
    }
    impl_->stop = false;
    impl_->writer = std::thread([impl = impl_.get()] { impl->Loop(); });
}

void ReachHistory::Changed(std::vector<ReachRecord> changes) {
    bool firstDrop = false;
    {
        const std::lock_guard lock(impl_->mutex);
        // A call that would overflow is dropped whole: with 99999 queued and a maximum of 100000,
        // two more are both lost. Only the first drop of a spell is logged, and an accepted call
        // ends the spell.
        if (impl_->queue.size() + changes.size() > impl_->options.maxQueued) {
            firstDrop = !std::exchange(impl_->dropping, true);
        } else {
            impl_->dropping = false;
            impl_->queue.insert(impl_->queue.end(), std::make_move_iterator(changes.begin()),
                                std::make_move_iterator(changes.end()));
            ++impl_->told;
        }
    }
    if (firstDrop) {
        impl_->log.Write("reachability history: " + std::to_string(impl_->options.maxQueued) +
                         " changes wait for the store; newer ones are dropped meanwhile");
    }
    impl_->wake.notify_one();
}

void ReachHistory::Stop() {
    {
        const std::lock_guard lock(impl_->mutex);
        if (!impl_->writer.joinable()) {
            return;
        }
        impl_->stop = true;
    }
    impl_->wake.notify_one();
    impl_->writer.join();
}

// Also returns when no writer runs, when writes are failing, or after 30 s.
void ReachHistory::Flush() {
    std::unique_lock lock(impl_->mutex);
    const std::uint64_t upTo = impl_->told;
    impl_->done.wait_for(lock, std::chrono::seconds(30), [&] {
        return impl_->written >= upTo || !impl_->writer.joinable() || impl_->failing;
    });
}

// Reads the store only, so changes still queued are not in the result.
std::vector<ReachRecord> ReachHistory::Of(const std::string& id, std::int64_t since,
                                          std::size_t limit) {
    return impl_->store.Reach(id, since, limit);
}

long ReachHistory::Prune() {
    return impl_->Prune();
}

}  // namespace vantoro::regserver
