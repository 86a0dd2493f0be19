// An OperatorStore kept in memory, for tests: the operator's side runs on it unchanged.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "regserver/store/operator_store.h"

namespace vantoro::regserver::test {

// Every override holds mutex_ while it reads or changes the containers, returns copies, and leaves
// the error string untouched.
class MemoryOperatorStore final : public OperatorStore {
  public:
    Change AddToken(const StoredToken& token, std::string& error) override;
    Change RemoveToken(const std::string& name, std::string& error) override;
    std::optional<std::vector<StoredToken>> Tokens(std::string& error) override;
    Change SaveTokenUse(const std::string& name, std::int64_t at, std::string& error) override;

    std::int64_t AddWake(const WakeRecord& wake, std::string& error) override;
    Change SaveWake(const WakeRecord& wake, std::string& error) override;
    std::vector<WakeRecord> Wakes(const std::string& machine, std::size_t limit) override;
    long PruneWakes(std::int64_t before, std::size_t keep, std::string& error) override;
    bool AddReach(const std::vector<ReachRecord>& changes, std::string& error) override;
    std::vector<ReachRecord> Reach(const std::string& machine, std::int64_t since,
                                   std::size_t limit) override;
    long PruneReach(std::int64_t before, std::size_t keep, std::string& error) override;
    bool AddAudit(const AuditEntry& entry, std::string& error) override;
    std::vector<AuditEntry> Audit(std::size_t limit) override;
    long PruneAudit(std::int64_t before, std::string& error) override;

    Change AddOperator(const StoredOperator& op, std::string& error) override;
    Change RemoveOperator(const std::string& name, std::string& error) override;
    std::vector<StoredOperator> Operators() override;
    std::optional<StoredOperator> FindOperator(const std::string& name) override;
    Change SaveOperatorPassword(const std::string& name, const std::string& hash,
                                std::string& error) override;
    Change ReplaceOperatorHash(const std::string& name, const std::string& from,
                               const std::string& to, std::string& error) override;
    Change SaveOperatorTotp(const std::string& name, const std::string& secret,
                            std::string& error) override;
    Change ClaimTotpStep(const std::string& name, std::int64_t step, std::string& error) override;
    std::int64_t AddSchedule(const StoredSchedule& schedule, std::string& error) override;
    Change RemoveSchedule(std::int64_t number, std::string& error) override;
    std::vector<StoredSchedule> Schedules() override;
    // How many times Schedules() was called: a test sees what reads every schedule.
    std::size_t ScheduleReads() const { return scheduleReads_.load(); }
    Change SaveScheduleHandled(std::int64_t number, std::int64_t until,
                               std::string& error) override;
    Change ClaimScheduleRun(std::int64_t number, std::int64_t from, std::int64_t until,
                            std::string& error) override;

  private:
    // Guards every container and counter below except scheduleReads_.
    std::mutex mutex_;
    // Keyed by name, which gives Tokens its result order.
    std::map<std::string, StoredToken> tokens_;
    std::map<std::int64_t, WakeRecord> wakes_;  // by number
    // Last wake number handed out. Starting at 0 makes the first number 1, so 0 never names a
    // wake.
    std::int64_t lastWake_ = 0;
    // For each machine, times never decrease along the vector, because AddReach raises late
    // changes to the latest kept time. Reach and PruneReach walk it from the back.
    std::vector<ReachRecord> reach_;  // in the order kept
    std::vector<AuditEntry> audit_;   // oldest first
    // Keyed by name, so Operators lists in name order.
    std::map<std::string, StoredOperator> operators_;
    std::map<std::int64_t, StoredSchedule> schedules_;  // by number
    // Last schedule number handed out, counted like lastWake_.
    std::int64_t lastSchedule_ = 0;
    // Stamps unique within the process, as the databases' random ones are in practice.
    std::int64_t stamps_ = 0;
    // Atomic because Schedules bumps it before taking the mutex and ScheduleReads reads it without
    // the lock.
    std::atomic<std::size_t> scheduleReads_{0};
    // Not atomic: callers already hold mutex_. Successive calls give "stamp 1", "stamp 2" and so
    // on.
    std::string NewStamp() { return "stamp " + std::to_string(++stamps_); }
};

}  // namespace vantoro::regserver::test
