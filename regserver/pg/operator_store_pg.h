// The operator's side kept in PostgreSQL, next to the registrations of PgStore: several
// servers on one database then share tokens (and their last use), the wake history and
// the audit log. One connection of its own, opened again at the next call after it drops.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "regserver/pg/pg_connection.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

class PgOperatorStore final : public OperatorStore {
  public:
    // Connects and brings the schema up to date; nullptr with `error` filled (never the
    // connection string, which may hold a password).
    static std::unique_ptr<PgOperatorStore> Open(const std::string& conninfo, std::string& error);
    PgOperatorStore(std::string conninfo, PgConnection conn);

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
    Change SaveScheduleHandled(std::int64_t number, std::int64_t until,
                               std::string& error) override;
    Change ClaimScheduleRun(std::int64_t number, std::int64_t from, std::int64_t until,
                            std::string& error) override;

  private:
    // A pruning DELETE with `before` as $1 and `keep` as $2: how many rows went, or -1
    // with `error` filled.
    long Prune(const char* sql, std::int64_t before, std::size_t keep, std::string& error);
    // One write under `mutex_`: Done when a row changed, Absent when none did.
    Change WriteOne(const char* sql, const std::vector<PgParam>& params, std::string& error);
    // A working connection, opened again if it dropped; false with `error` filled.
    bool Ready(std::string& error);
    PgResult Run(const char* sql, const std::vector<PgParam>& params, ExecStatusType want,
                 std::string& error);
    // COMMIT, or ROLLBACK when it cannot; false with `error` filled then.
    bool Commit(std::string& error);
    void Rollback();

    std::string conninfo_;
    PgConnection conn_;
    std::mutex mutex_;
};

}  // namespace vantoro::regserver
