/*
 * Keeps machine registrations in a map from id to row under one mutex, so lookups, pages and
 * prefix counts come out in id order. Register, Withdraw and Expire change the map under the lock.
 * Only after releasing it do they report each affected id through Changed, which copies the
 * listener under the lock and calls it unlocked, so a listener that reads the store back does not
 * block on the same mutex. Reads hand out copies, and SaveSeen and Backdate change rows without
 * sending a notice.
 */
#include "tests/regserver/memory_store.h"

#include <ctime>

namespace vantoro::regserver::test {
namespace {

std::string Text(const Pattern& p) {
    return std::string(p.begin(), p.end());
}

// Whole seconds since the epoch, the unit of registeredAt and of Expire's limit.
std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

MachineStore::Outcome MemoryStore::Register(const Registration& reg, std::string&) {
    Outcome outcome = Outcome::Stored;
    {
        const std::lock_guard lock(mutex_);
        const bool taken = rows_.contains(reg.id);
        // An existing id is kept unless the registration allows overwriting; no notice is sent
        // then.
        if (taken && reg.overwrites == 0) {
            return Outcome::Exists;
        }
        // A fresh row replaces the old one whole, so an overwritten registration loses its
        // endpoint and last-seen time.
        StoredRegistration row;
        row.id = reg.id;
        row.kap = Text(reg.kap);
        row.wkp = Text(reg.wkp);
        if (reg.akp) {
            row.akp = Text(*reg.akp);
        }
        row.registeredAt = Now();
        row.source = reg.source;
        rows_[reg.id] = std::move(row);
        outcome = taken ? Outcome::Replaced : Outcome::Stored;
    }
    Changed(reg.id);
    return outcome;
}

MachineStore::Outcome MemoryStore::Withdraw(const std::string& id, std::string&) {
    {
        const std::lock_guard lock(mutex_);
        if (rows_.erase(id) == 0) {
            return Outcome::Absent;
        }
    }
    Changed(id);
    return Outcome::Removed;
}

long MemoryStore::Expire(std::chrono::seconds age, std::string&) {
    std::vector<std::string> gone;
    {
        const std::lock_guard lock(mutex_);
        // Only rows strictly older than now minus age go: with now 1000 and age 300, a row
        // registered at 699 goes and one at 700 stays.
        const std::int64_t limit = Now() - age.count();
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (it->second.registeredAt < limit) {
                // Ids are gathered so that each gets its notice after the lock is released.
                gone.push_back(it->first);
                it = rows_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::string& id : gone) {
        Changed(id);
    }
    return static_cast<long>(gone.size());
}

std::optional<StoredRegistration> MemoryStore::Find(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const auto it = rows_.find(id);
    return it == rows_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<StoredRegistration> MemoryStore::All() {
    const std::lock_guard lock(mutex_);
    std::vector<StoredRegistration> out;
    for (const auto& [id, row] : rows_) {
        out.push_back(row);
    }
    return out;
}

std::vector<StoredRegistration> MemoryStore::Page(const std::string& from, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::vector<StoredRegistration> out;
    for (auto it = rows_.lower_bound(from); it != rows_.end() && out.size() < limit; ++it) {
        out.push_back(it->second);
    }
    return out;
}

std::size_t MemoryStore::CountStartingWith(const std::string& prefix) {
    const std::lock_guard lock(mutex_);
    const std::optional<std::string> end = PrefixRangeEnd(prefix);
    // Counts ids from prefix up to the bound PrefixRangeEnd gives, or up to the map's end when it
    // gives none.
    return static_cast<std::size_t>(
        std::distance(rows_.lower_bound(prefix), end ? rows_.lower_bound(*end) : rows_.end()));
}

std::optional<std::string> MemoryStore::IdStartingWith(const std::string& prefix,
                                                       std::size_t skip) {
    const std::lock_guard lock(mutex_);
    auto it = rows_.lower_bound(prefix);
    // Skip counts ids at or after prefix, and the id reached must still start with prefix. With
    // ids pa, pb and q and prefix p, skip 1 gives pb and skip 2 gives nothing.
    for (std::size_t i = 0; i < skip && it != rows_.end(); ++i) {
        ++it;
    }
    if (it == rows_.end() || !it->first.starts_with(prefix)) {
        return std::nullopt;
    }
    return it->first;
}

bool MemoryStore::SaveSeen(const std::vector<Seen>& seen, std::string&) {
    const std::lock_guard lock(mutex_);
    for (const Seen& s : seen) {
        const auto it = rows_.find(s.id);
        if (it == rows_.end() || it->second.kap != s.kap) {
            continue;  // a newer registration: not its keep-alive
        }
        // An absent endpoint leaves the known one in place; the time is always updated.
        if (s.endpoint) {
            it->second.endpoint = s.endpoint;
        }
        it->second.lastSeen = s.at;
    }
    return true;
}

void MemoryStore::Backdate(const std::string& id, std::int64_t seconds) {
    const std::lock_guard lock(mutex_);
    if (const auto it = rows_.find(id); it != rows_.end()) {
        // An unknown id is ignored, and no notice is sent.
        it->second.registeredAt -= seconds;
    }
}

void MemoryStore::SetChangeListener(ChangeListener listener) {
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// Outside the lock: the rendezvous reads the store back from its notice.
void MemoryStore::Changed(const std::string& id) {
    // The listener is copied under the lock so SetChangeListener can run meanwhile; an unset one
    // is skipped.
    ChangeListener listener;
    {
        const std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) {
        listener(id);
    }
}

}  // namespace vantoro::regserver::test
