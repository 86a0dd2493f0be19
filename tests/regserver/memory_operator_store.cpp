/*
 * Implements the operator store's contract wholly in memory. Tokens, operators and schedules sit
 * in maps keyed by name or number, wakes in a map keyed by a counter, and reachability changes and
 * audit lines in vectors in the order they were added. Every method holds the one mutex while it
 * touches the containers and hands back copies. The error strings are never written, and no method
 * reports a failure: missing keys and lost races show only in the Change result.
 * ReplaceOperatorHash, ClaimTotpStep and ClaimScheduleRun check and write under that same lock, so
 * when two callers race for one claim exactly one wins.
 */
#include "tests/regserver/memory_operator_store.h"

#include <algorithm>

namespace vantoro::regserver::test {

// Machines are sorted and deduplicated before storing, so "z\0y", "a b", "a b" is kept as "a b",
// "z\0y". An existing name is left as it was, hash included, and Exists is returned.
OperatorStore::Change MemoryOperatorStore::AddToken(const StoredToken& token, std::string&) {
    const std::lock_guard lock(mutex_);
    StoredToken kept = token;
    std::sort(kept.machines.begin(), kept.machines.end());
    kept.machines.erase(std::unique(kept.machines.begin(), kept.machines.end()),
                        kept.machines.end());
    return tokens_.emplace(token.name, std::move(kept)).second ? Change::Done : Change::Exists;
}

OperatorStore::Change MemoryOperatorStore::RemoveToken(const std::string& name, std::string&) {
    const std::lock_guard lock(mutex_);
    return tokens_.erase(name) > 0 ? Change::Done : Change::Absent;
}

// Always returns a value, in name order because the map is ordered by name.
std::optional<std::vector<StoredToken>> MemoryOperatorStore::Tokens(std::string&) {
    const std::lock_guard lock(mutex_);
    std::vector<StoredToken> out;
    for (const auto& [name, token] : tokens_) {
        out.push_back(token);
    }
    return out;
}

OperatorStore::Change MemoryOperatorStore::SaveTokenUse(const std::string& name, std::int64_t at,
                                                        std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = tokens_.find(name);
    if (it == tokens_.end()) {
        return Change::Absent;
    }
    // Only the use time changes; a missing name reports Absent rather than creating a token.
    it->second.lastUsed = at;
    return Change::Done;
}

std::int64_t MemoryOperatorStore::AddWake(const WakeRecord& wake, std::string&) {
    const std::lock_guard lock(mutex_);
    WakeRecord kept = wake;
    // The caller's number is ignored. The counter only grows, so the first wake is 1, 0 is never
    // handed out, and a pruned number is never given again.
    kept.number = ++lastWake_;
    wakes_.emplace(kept.number, kept);
    return kept.number;
}

OperatorStore::Change MemoryOperatorStore::SaveWake(const WakeRecord& wake, std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = wakes_.find(wake.number);
    if (it == wakes_.end()) {
        return Change::Absent;
    }
    // Only the send times and return fields are replaced, with sent overwritten as a whole list;
    // machine, request time, result and message keep their first values.
    it->second.sent = wake.sent;
    it->second.backAt = wake.backAt;
    it->second.backBy = wake.backBy;
    return Change::Done;
}

std::vector<WakeRecord> MemoryOperatorStore::Wakes(const std::string& machine, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::vector<WakeRecord> out;
    // Walking the map backwards gives newest first by number. The limit counts only this machine's
    // records, and a limit of 0 returns nothing.
    for (auto it = wakes_.rbegin(); it != wakes_.rend() && out.size() < limit; ++it) {
        if (it->second.machine == machine) {
            out.push_back(it->second);
        }
    }
    return out;
}

long MemoryOperatorStore::PruneWakes(std::int64_t before, std::size_t keep, std::string&) {
    const std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> seen;
    long removed = 0;
    for (auto it = wakes_.rbegin(); it != wakes_.rend();) {
        // Records older than before are dropped without being counted, so keep applies only to
        // younger ones, newest first per machine. With a's wakes at 100 to 104 and b's at 50,
        // before 101 and keep 3 drop b's 50, a's 100, and a's 101 as fourth newest: 3 removed.
        if (it->second.requestedAt < before || ++seen[it->second.machine] > keep) {
            // next(it).base() is the forward iterator to the element it names. Erase returns its
            // successor, whose reverse iterator names the next older record, so the walk goes on
            // without skipping one.
            it = std::make_reverse_iterator(wakes_.erase(std::next(it).base()));
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

bool MemoryOperatorStore::AddReach(const std::vector<ReachRecord>& changes, std::string&) {
    const std::lock_guard lock(mutex_);
    for (const ReachRecord& change : changes) {
        // The latest record for the machine is searched among everything kept, including records
        // appended earlier in this same call.
        const auto latest = std::find_if(reach_.rbegin(), reach_.rend(), [&](const auto& r) {
            return r.machine == change.machine;
        });
        // A repeat of the current state is dropped: silent at 300 followed by silent at 310 keeps
        // only the first.
        if (latest != reach_.rend() && latest->state == change.state) {
            continue;
        }
        ReachRecord kept = change;
        if (latest != reach_.rend()) {
            // A change timed before the latest kept one is raised to that time, so each machine's
            // times never decrease along the vector. Reachable at 290 after silent at 300 is
            // stored at 300.
            kept.at = std::max(kept.at, latest->at);
        }
        reach_.push_back(std::move(kept));
    }
    return true;
}

std::vector<ReachRecord> MemoryOperatorStore::Reach(const std::string& machine, std::int64_t since,
                                                    std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::vector<ReachRecord> out;
    bool lead = false;
    // Newest first, this machine only, up to limit. The first record before since is still taken
    // as the lead, the state at since, and then the walk stops. For since 250 this yields a's 400,
    // 300, 300 and 200; with limit 2 it yields only the two newest, with no lead.
    for (auto it = reach_.rbegin(); it != reach_.rend() && out.size() < limit && !lead; ++it) {
        if (it->machine == machine) {
            lead = it->at < since;
            out.push_back(*it);
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

long MemoryOperatorStore::PruneReach(std::int64_t before, std::size_t keep, std::string&) {
    const std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> place;
    std::vector<ReachRecord> kept;
    for (auto it = reach_.rbegin(); it != reach_.rend(); ++it) {
        const std::size_t p = ++place[it->machine];
        // A record goes if it is beyond keep for its machine, or if it is older than before,
        // unless it is the machine's newest and not gone. Newest first over c 70 gone, c 60 and b
        // 50, with before 350: both of c's go, and b's only record stays.
        if (p > keep || (it->at < before && (p > 1 || it->state == "gone"))) {
            continue;
        }
        kept.push_back(*it);
    }
    std::reverse(kept.begin(), kept.end());
    // The kept records replace the whole vector, so the removed count is the difference in length.
    const long removed = static_cast<long>(reach_.size() - kept.size());
    reach_ = std::move(kept);
    return removed;
}

bool MemoryOperatorStore::AddAudit(const AuditEntry& entry, std::string&) {
    const std::lock_guard lock(mutex_);
    audit_.push_back(entry);
    // Numbered by the list's length after the push, so three entries added to an empty store get
    // 1, 2 and 3.
    audit_.back().number = static_cast<std::int64_t>(audit_.size());
    return true;
}

std::vector<AuditEntry> MemoryOperatorStore::Audit(std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::vector<AuditEntry> out;
    for (auto it = audit_.rbegin(); it != audit_.rend() && out.size() < limit; ++it) {
        out.push_back(*it);
    }
    return out;
}

long MemoryOperatorStore::PruneAudit(std::int64_t before, std::string&) {
    const std::lock_guard lock(mutex_);
    // Only entries strictly older than before go; one at exactly before stays. erase_if returns
    // how many were removed.
    return static_cast<long>(
        std::erase_if(audit_, [before](const AuditEntry& e) { return e.at < before; }));
}

OperatorStore::Change MemoryOperatorStore::AddOperator(const StoredOperator& op, std::string&) {
    const std::lock_guard lock(mutex_);
    StoredOperator kept = op;
    // A new stamp is drawn even when the name exists and nothing is stored, so stamps stay unique
    // but may have gaps.
    kept.stamp = NewStamp();
    return operators_.emplace(op.name, std::move(kept)).second ? Change::Done : Change::Exists;
}

OperatorStore::Change MemoryOperatorStore::RemoveOperator(const std::string& name, std::string&) {
    const std::lock_guard lock(mutex_);
    return operators_.erase(name) > 0 ? Change::Done : Change::Absent;
}

std::vector<StoredOperator> MemoryOperatorStore::Operators() {
    const std::lock_guard lock(mutex_);
    std::vector<StoredOperator> out;
    for (const auto& [name, op] : operators_) {
        out.push_back(op);
    }
    return out;
}

std::optional<StoredOperator> MemoryOperatorStore::FindOperator(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto it = operators_.find(name);
    if (it == operators_.end()) {
        return std::nullopt;
    }
    return it->second;
}

OperatorStore::Change MemoryOperatorStore::SaveOperatorPassword(const std::string& name,
                                                                const std::string& hash,
                                                                std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = operators_.find(name);
    if (it == operators_.end()) {
        return Change::Absent;
    }
    it->second.passwordHash = hash;
    // A new stamp marks the record as changed; ReplaceOperatorHash leaves the stamp as it was.
    it->second.stamp = NewStamp();
    return Change::Done;
}

OperatorStore::Change MemoryOperatorStore::ReplaceOperatorHash(const std::string& name,
                                                               const std::string& from,
                                                               const std::string& to,
                                                               std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = operators_.find(name);
    // Compare and set: the hash is replaced only while it is still from. A missing operator and a
    // changed hash both report Absent.
    if (it == operators_.end() || it->second.passwordHash != from) {
        return Change::Absent;
    }
    it->second.passwordHash = to;
    return Change::Done;
}

OperatorStore::Change MemoryOperatorStore::SaveOperatorTotp(const std::string& name,
                                                            const std::string& secret,
                                                            std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = operators_.find(name);
    if (it == operators_.end()) {
        return Change::Absent;
    }
    it->second.totpSecret = secret;
    // A new secret starts with no claimed step, so any step above 0 can be claimed next.
    it->second.totpLastStep = 0;
    it->second.stamp = NewStamp();
    return Change::Done;
}

OperatorStore::Change MemoryOperatorStore::ClaimTotpStep(const std::string& name, std::int64_t step,
                                                         std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = operators_.find(name);
    // Only a step above the last claimed one wins. After claiming 5, claiming 5 again or 4 reports
    // Exists, as an unknown name does.
    if (it == operators_.end() || it->second.totpLastStep >= step) {
        return Change::Exists;
    }
    it->second.totpLastStep = step;
    return Change::Done;
}

std::int64_t MemoryOperatorStore::AddSchedule(const StoredSchedule& schedule, std::string&) {
    const std::lock_guard lock(mutex_);
    StoredSchedule kept = schedule;
    // Numbered like wakes: from 1, only growing, never reused.
    kept.number = ++lastSchedule_;
    schedules_.emplace(kept.number, kept);
    return kept.number;
}

OperatorStore::Change MemoryOperatorStore::RemoveSchedule(std::int64_t number, std::string&) {
    const std::lock_guard lock(mutex_);
    return schedules_.erase(number) > 0 ? Change::Done : Change::Absent;
}

std::vector<StoredSchedule> MemoryOperatorStore::Schedules() {
    // Counted on an atomic before the lock is taken, so ScheduleReads can read it without the
    // mutex.
    scheduleReads_.fetch_add(1);
    const std::lock_guard lock(mutex_);
    std::vector<StoredSchedule> out;
    for (const auto& [number, schedule] : schedules_) {
        out.push_back(schedule);
    }
    return out;
}

OperatorStore::Change MemoryOperatorStore::SaveScheduleHandled(std::int64_t number,
                                                               std::int64_t until, std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = schedules_.find(number);
    if (it == schedules_.end()) {
        return Change::Absent;
    }
    // Set without a check, unlike ClaimScheduleRun.
    it->second.handledUntil = until;
    return Change::Done;
}

OperatorStore::Change MemoryOperatorStore::ClaimScheduleRun(std::int64_t number, std::int64_t from,
                                                            std::int64_t until, std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = schedules_.find(number);
    // Only a caller that read the current mark wins. With the mark at 250, a claim from 250 to 400
    // succeeds, and a second claim from 250 to 401 then finds 400 and reports Absent.
    if (it == schedules_.end() || it->second.handledUntil != from) {
        return Change::Absent;
    }
    it->second.handledUntil = until;
    return Change::Done;
}
}  // namespace vantoro::regserver::test
