/*
 * Keeps per-source and per-account failure records and the queue of waiting logins. Admit turns
 * away a source with too many recent failures or logins in flight, and Queue places a ticket,
 * favouring sources without recent failures. Next picks the ticket to check and paces accounts
 * with many recent failures. Finish releases the in-flight slot and records the outcome. Failures
 * age out of fixed windows, and records are evicted least recently seen first when a map is full.
 */
#include "regserver/console/login_limiter.h"

#include <algorithm>

namespace vantoro::regserver {
namespace {

// Rounds up to whole seconds with a floor of 1: 2.1 s left gives 3 s, and a time already past
// gives 1 s.
std::chrono::seconds Until(SteadyTime when, SteadyTime now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(when - now);
    return std::max(left, std::chrono::seconds(1));
}

// Drops the entry least recently seen (and not busy) while `map` is at `limit`.
template <typename Map, typename Busy>
void Evict(Map& map, std::size_t limit, Busy busy) {
    // Each pass scans the whole map; when every entry is busy, nothing is dropped and the map
    // stays at its size.
    while (map.size() >= limit) {
        auto stalest = map.end();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!busy(it->second) &&
                (stalest == map.end() || it->second.lastSeen < stalest->second.lastSeen)) {
                stalest = it;
            }
        }
        if (stalest == map.end()) {
            return;
        }
        map.erase(stalest);
    }
}

}  // namespace

void LoginLimiter::Age(std::deque<SteadyTime>& failures, std::chrono::seconds window,
                       SteadyTime now) {
    // Failures are kept oldest first, so popping from the front until one falls within the window
    // leaves only recent ones.
    while (!failures.empty() && now - failures.front() >= window) {
        failures.pop_front();
    }
}

void LoginLimiter::MakeRoom() {
    // Sources with a login in flight are never evicted, so Finish still finds their record.
    Evict(sources_, limits_.maxSources, [](const Record& r) { return r.inFlight > 0; });
}

void LoginLimiter::MakeAccountRoom() {
    Evict(accounts_, limits_.maxAccounts, [](const Account&) { return false; });
}

std::optional<std::chrono::seconds> LoginLimiter::Admit(const std::string& source, SteadyTime now) {
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        MakeRoom();
        it = sources_.emplace(source, Record{}).first;
    }
    Record& record = it->second;
    record.lastSeen = now;
    Age(record.failures, limits_.sourceWindow, now);
    // Example: with a limit of 5 and a 60 s window, failures at t=0, 2, 4, 6 and 8 s make a login
    // at t=20 s wait 40 s, until the first one ages out.
    if (record.failures.size() >= limits_.sourceFailures) {
        return Until(record.failures.front() + limits_.sourceWindow, now);
    }
    if (record.inFlight >= limits_.concurrentPerSource) {
        return std::chrono::seconds(1);
    }
    ++record.inFlight;
    return std::nullopt;
}

LoginLimiter::Queued LoginLimiter::Queue(Ticket ticket, const std::string& source,
                                         const std::string& account, SteadyTime now) {
    // A source with no record, or no failures within the window, counts as clean.
    bool clean = true;
    if (const auto it = sources_.find(source); it != sources_.end()) {
        Age(it->second.failures, limits_.sourceWindow, now);
        clean = it->second.failures.empty();
    }
    Queued result;
    // A full queue turns away a source with failures outright, leaving accepted false.
    if (queue_.size() >= limits_.maxWaiting) {
        if (!clean) {
            return result;
        }
        // A clean source takes the place of the latest one with failures, or else of the
        // clean one that has waited longest (the least likely to be waited for still).
        const auto gives =
            std::find_if(queue_.rbegin(), queue_.rend(), [](const Entry& e) { return !e.clean; });
        // std::next(gives).base() turns the reverse iterator into a forward one that points at the
        // same entry.
        const auto at = gives != queue_.rend() ? std::next(gives).base() : queue_.begin();
        result.displaced = at->ticket;
        queue_.erase(at);
    }
    // Cleanness is fixed at queue time; a later failure from the same source does not change it.
    queue_.push_back(Entry{ticket, source, account, clean});
    result.accepted = true;
    return result;
}

bool LoginLimiter::Paced(Account& account, SteadyTime now) {
    Age(account.failures, limits_.accountWindow, now);
    return account.failures.size() >= limits_.accountFailures;
}

std::optional<LoginLimiter::Ticket> LoginLimiter::Next(SteadyTime now,
                                                       std::optional<SteadyTime>& wakeAt) {
    wakeAt.reset();
    const auto take = [&](std::vector<Entry>::iterator it) {
        const Ticket ticket = it->ticket;
        queue_.erase(it);
        return ticket;
    };
    // The newest clean one: strangers who each keep one guess waiting cannot make a login
    // that comes after them wait for all of theirs.
    const auto clean =
        std::find_if(queue_.rbegin(), queue_.rend(), [](const Entry& e) { return e.clean; });
    if (clean != queue_.rend()) {
        return take(std::next(clean).base());
    }
    // Only sources with failures reach this loop, oldest first. An account that is not paced goes
    // at once; a paced one goes only when its nextSlot has come, and the slot then moves
    // accountSpacing ahead.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const auto found = accounts_.find(it->account);
        if (found == accounts_.end() || !Paced(found->second, now)) {
            return take(it);
        }
        Account& account = found->second;
        if (account.nextSlot <= now) {
            account.nextSlot = now + limits_.accountSpacing;
            return take(it);
        }
        // wakeAt ends as the earliest slot among the paced accounts still waiting, which Pump's
        // timer waits for.
        if (!wakeAt || account.nextSlot < *wakeAt) {
            wakeAt = account.nextSlot;
        }
    }
    return std::nullopt;
}

void LoginLimiter::Finish(const std::string& source, const std::string& account, bool succeeded,
                          SteadyTime now, bool counts) {
    const auto it = sources_.find(source);
    if (it != sources_.end()) {
        Record& record = it->second;
        if (record.inFlight > 0) {
            --record.inFlight;
        }
        record.lastSeen = now;
        if (counts && succeeded) {
            record.failures.clear();
        } else if (counts) {
            record.failures.push_back(now);
        }
    }
    if (!counts || succeeded) {
        return;
    }
    auto found = accounts_.find(account);
    // An account's record is made on its first counted failure, evicting the least recently seen
    // one when the map is full.
    if (found == accounts_.end()) {
        MakeAccountRoom();
        found = accounts_.emplace(account, Account{}).first;
    }
    found->second.lastSeen = now;
    found->second.failures.push_back(now);
    Age(found->second.failures, limits_.accountWindow, now);
}

}  // namespace vantoro::regserver
