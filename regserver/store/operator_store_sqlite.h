// The operator's side kept in SQLite, in the server's own database file over a connection
// of its own (the file is in WAL mode, so its writes wait briefly for the registrations'
// and never corrupt them).
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "regserver/store/operator_store.h"
#include "regserver/store/sqlite.h"

namespace vantoro::regserver {

class SqliteOperatorStore final : public OperatorStore {
  public:
    // nullopt (and `error` filled) when the file cannot be opened or its tables made.
    static std::optional<SqliteOperatorStore> Open(const std::string& path, std::string& error);

    SqliteOperatorStore(SqliteOperatorStore&&) noexcept;
    SqliteOperatorStore& operator=(SqliteOperatorStore&&) noexcept;
    ~SqliteOperatorStore() override;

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
    explicit SqliteOperatorStore(SqliteHandle db);
    // A pruning DELETE with its numbers as ?1, ?2...: how many rows went, or -1 with
    // `error` filled.
    long Prune(const char* sql, std::initializer_list<std::int64_t> numbers, std::string& error);
    SqliteHandle db_;
    std::unique_ptr<std::mutex> mutex_;
};

}  // namespace vantoro::regserver
