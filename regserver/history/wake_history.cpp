#include "regserver/history/wake_history.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

    std::int64_t Now() const {
        if (nowMs) {
            return nowMs();
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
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
    // Each machine's latest wake, the one datagrams and a return are put down to.
    std::map<std::string, WakeRecord> latest;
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
    {
        // In place before the first datagram leaves: it is told of while `wake` runs.
        const std::lock_guard lock(impl.mutex);
        impl.latest[id] = record;
    }
    const WakeOutcome outcome = wake(id);
    WakeRecord snapshot;
    {
        const std::lock_guard lock(impl.mutex);
        WakeRecord& kept = impl.latest[id];
        kept.result = WakeResultWord(outcome.result);
        kept.message = outcome.message;
        snapshot = kept;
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
    WakeRecord& kept = impl.latest[id];
    if (kept.requestedAt == snapshot.requestedAt && kept.number == 0) {
        kept.number = number;
        if (kept.sent != snapshot.sent) {
            impl.Save(kept);  // a repeat left meanwhile
        }
    }
    return outcome;
}

void WakeHistory::DatagramSent(const std::string& id) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    const std::lock_guard lock(impl.mutex);
    const auto it = impl.latest.find(id);
    if (it == impl.latest.end() || now - it->second.requestedAt > kDatagramsWithinMs) {
        return;
    }
    it->second.sent.push_back(now);
    if (it->second.number != 0) {
        // Out of the rendezvous's lock: the write may wait for the disk.
        boost::asio::post(impl.io, [weak = impl.weak_from_this(), id] {
            if (const auto self = weak.lock()) {
                const std::lock_guard relock(self->mutex);
                if (const auto found = self->latest.find(id); found != self->latest.end()) {
                    self->Save(found->second);
                }
            }
        });
    }
}

void WakeHistory::Returned(const std::string& id, const std::string& how) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    const std::lock_guard lock(impl.mutex);
    const auto it = impl.latest.find(id);
    if (it == impl.latest.end()) {
        return;
    }
    WakeRecord& w = it->second;
    if (w.result != "sent" || w.backAt || w.sent.empty() || now < w.sent.front() ||
        now - w.sent.front() > impl.WindowMs()) {
        return;
    }
    w.backAt = now;
    w.backBy = how;
    impl.Save(w);
    impl.log.Write("wake history: " + ShownId(id) + " came back (" + how + ") " +
                   std::to_string((now - w.sent.front()) / 1000) + " s after its wake");
}

std::vector<WakeRecord> WakeHistory::Of(const std::string& id, std::size_t limit) {
    std::vector<WakeRecord> out = impl_->store.Wakes(id, limit);
    // The latest wake as held here: a datagram's write may still be on its way.
    const std::lock_guard lock(impl_->mutex);
    if (const auto it = impl_->latest.find(id); it != impl_->latest.end()) {
        for (WakeRecord& w : out) {
            if (w.number == it->second.number) {
                w = it->second;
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

}  // namespace vantoro::regserver
