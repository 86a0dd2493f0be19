#include "regserver/history/wake_history.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "regserver/core/formats.h"

namespace vantoro::regserver {
namespace {

// Datagrams of a wake follow its request within seconds; one later than this is another's.
constexpr std::int64_t kDatagramsWithinMs = 60'000;

}  // namespace

std::string FormatUtcMs(std::int64_t ms) {
    std::string text = FormatUtc(ms / 1000);
    const std::size_t space = text.rfind(" UTC");
    if (space == std::string::npos) {
        return text;
    }
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    return text.substr(0, space) + "." + fraction + " UTC";
}

struct WakeHistory::Impl : std::enable_shared_from_this<Impl> {
    Impl(OperatorStore& s, boost::asio::io_context& context, Log& l, HistoryOptions o,
         std::function<std::int64_t()> clock)
        : store(s), io(context), log(l), options(o), nowMs(std::move(clock)), timer(context) {}

    std::int64_t Now() const { return nowMs ? nowMs() : SystemNowMs(); }
    std::int64_t WindowMs() const { return options.backWindow.count() * 1000; }

    void Save(const WakeRecord& record) {
        std::string error;
        if (record.number != 0 && store.SaveWake(record, error) == OperatorStore::Change::Failed) {
            log.Write("wake history: cannot keep a wake of " + ShownId(record.machine) + ": " +
                      error);
        }
    }

    void SchedulePrune() {
        timer.expires_after(options.pruneEvery);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            const auto self = weak.lock();
            if (ec || !self) {
                return;
            }
            self->Prune();
            self->SchedulePrune();
        });
    }

    long Prune() {
        {
            // A wake is told of datagrams and a return only within the window; after it the
            // store holds all there is of it.
            const std::int64_t now = Now();
            const std::lock_guard lock(mutex);
            for (auto it = recent.begin(); it != recent.end();) {
                Forget(it->second, now);
                it = it->second.empty() ? recent.erase(it) : std::next(it);
            }
        }
        std::string error;
        const long removed =
            store.PruneWakes(Now() - options.keep.count() * 1000, options.perMachine, error);
        if (removed < 0) {
            log.Write("wake history: pruning failed: " + error);
        }
        return removed;
    }

    OperatorStore& store;
    boost::asio::io_context& io;
    Log& log;
    const HistoryOptions options;
    const std::function<std::int64_t()> nowMs;
    boost::asio::steady_timer timer;
    std::mutex mutex;
    // Each machine's wakes still inside the return window, oldest first: datagrams are put
    // down to the last, a return to every one sent before it. `serial` finds one again
    // after the store has given it a number.
    struct Held {
        std::uint64_t serial = 0;
        WakeRecord record;
    };
    std::map<std::string, std::deque<Held>> recent;
    std::uint64_t serials = 0;

    // Caller holds `mutex`: drops a machine's wakes that no return can count for any more.
    void Forget(std::deque<Held>& held, std::int64_t now) const {
        while (!held.empty() &&
               now - held.front().record.requestedAt > WindowMs() + kDatagramsWithinMs) {
            held.pop_front();
        }
    }
    WakeRecord* Find(const std::string& id, std::uint64_t serial) {
        const auto it = recent.find(id);
        if (it == recent.end()) {
            return nullptr;
        }
        for (Held& h : it->second) {
            if (h.serial == serial) {
                return &h.record;
            }
        }
        return nullptr;
    }
};

WakeHistory::WakeHistory(OperatorStore& store, boost::asio::io_context& io, Log& log,
                         HistoryOptions options, std::function<std::int64_t()> nowMs)
    : impl_(std::make_shared<Impl>(store, io, log, options, std::move(nowMs))) {}

WakeHistory::~WakeHistory() = default;

WakeOutcome WakeHistory::Wake(const std::string& id, const Requester& who,
                              const std::function<WakeOutcome(const std::string&)>& wake) {
    Impl& impl = *impl_;
    WakeRecord record;
    record.machine = id;
    record.by = who.by;
    record.who = who.who;
    record.requestedAt = impl.Now();
    std::uint64_t serial = 0;
    {
        // In place before the first datagram leaves: it is told of while `wake` runs.
        const std::lock_guard lock(impl.mutex);
        std::deque<Impl::Held>& held = impl.recent[id];
        impl.Forget(held, record.requestedAt);
        serial = ++impl.serials;
        held.push_back(Impl::Held{serial, record});
    }
    const WakeOutcome outcome = wake(id);
    if (outcome.result == WakeOutcome::Result::UnknownId && impl.store.Wakes(id, 1).empty()) {
        // A name with no history is kept out of it: anyone with a token could ask for
        // thousands. A machine that had wakes (it may have withdrawn) keeps this one too.
        const std::lock_guard lock(impl.mutex);
        if (const auto it = impl.recent.find(id); it != impl.recent.end()) {
            std::erase_if(it->second, [serial](const Impl::Held& h) { return h.serial == serial; });
            if (it->second.empty()) {
                impl.recent.erase(it);
            }
        }
        return outcome;
    }
    WakeRecord snapshot = record;
    {
        const std::lock_guard lock(impl.mutex);
        if (WakeRecord* kept = impl.Find(id, serial)) {
            kept->result = WakeResultWord(outcome.result);
            kept->message = outcome.message;
            snapshot = *kept;
        }
    }
    // Written without the lock: the rendezvous tells of repeats under its own lock, and
    // must not wait for this disk write.
    std::string error;
    const std::int64_t number = impl.store.AddWake(snapshot, error);
    if (number == 0) {
        impl.log.Write("wake history: cannot keep a wake of " + ShownId(id) + ": " + error);
        return outcome;
    }
    const std::lock_guard lock(impl.mutex);
    if (WakeRecord* kept = impl.Find(id, serial); kept != nullptr && kept->number == 0) {
        kept->number = number;
        if (kept->sent != snapshot.sent || kept->backAt != snapshot.backAt) {
            impl.Save(*kept);  // a repeat left (or the machine came back) meanwhile
        }
    }
    return outcome;
}

void WakeHistory::DatagramSent(const std::string& id) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    const std::lock_guard lock(impl.mutex);
    const auto it = impl.recent.find(id);
    if (it == impl.recent.end() || it->second.empty() ||
        now - it->second.back().record.requestedAt > kDatagramsWithinMs) {
        return;
    }
    Impl::Held& last = it->second.back();
    last.record.sent.push_back(now);
    if (last.record.number != 0) {
        // Out of the rendezvous's lock: the write may wait for the disk.
        boost::asio::post(impl.io, [weak = impl.weak_from_this(), id, serial = last.serial] {
            if (const auto self = weak.lock()) {
                const std::lock_guard relock(self->mutex);
                if (const WakeRecord* found = self->Find(id, serial)) {
                    self->Save(*found);
                }
            }
        });
    }
}

void WakeHistory::Returned(const std::string& id, const std::string& how) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    const std::lock_guard lock(impl.mutex);
    const auto it = impl.recent.find(id);
    if (it == impl.recent.end()) {
        return;
    }
    // Every wake sent before the return and inside its window counts it, not only the last:
    // a timed wake and an operator's a moment later may both have been what woke it.
    for (Impl::Held& held : it->second) {
        WakeRecord& w = held.record;
        if (w.result != "sent" || w.backAt || w.sent.empty() || now < w.sent.front() ||
            now - w.sent.front() > impl.WindowMs()) {
            continue;
        }
        w.backAt = now;
        w.backBy = how;
        impl.Save(w);
        impl.log.Write("wake history: " + ShownId(id) + " came back (" + how + ") " +
                       std::to_string((now - w.sent.front()) / 1000) + " s after its wake");
    }
}

std::vector<WakeRecord> WakeHistory::Of(const std::string& id, std::size_t limit) {
    std::vector<WakeRecord> out = impl_->store.Wakes(id, limit);
    // The latest wake as held here: a datagram's write may still be on its way.
    const std::lock_guard lock(impl_->mutex);
    if (const auto it = impl_->recent.find(id); it != impl_->recent.end()) {
        for (WakeRecord& w : out) {
            for (const Impl::Held& held : it->second) {
                if (held.record.number != 0 && w.number == held.record.number) {
                    w = held.record;
                }
            }
        }
    }
    return out;
}

std::optional<bool> WakeHistory::CameBack(const WakeRecord& wake) const {
    if (wake.backAt) {
        return true;
    }
    if (wake.result != "sent" || wake.sent.empty()) {
        return std::nullopt;
    }
    if (impl_->Now() - wake.sent.front() > impl_->WindowMs()) {
        return false;
    }
    return std::nullopt;
}

void WakeHistory::StartPruning() {
    impl_->Prune();
    impl_->SchedulePrune();
}

void WakeHistory::Stop() {
    impl_->timer.cancel();
}

long WakeHistory::Prune() {
    return impl_->Prune();
}

std::size_t WakeHistory::Held() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->recent.size();
}

}  // namespace vantoro::regserver
