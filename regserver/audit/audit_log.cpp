#include "regserver/audit/audit_log.h"

#include <ctime>

namespace vantoro::regserver {

AuditLog::AuditLog(OperatorStore& store, Log& log, std::function<std::int64_t()> wallClock)
    : store_(store), log_(log), wallClock_(std::move(wallClock)) {}

std::int64_t AuditLog::Now() const {
    return wallClock_ ? wallClock_() : static_cast<std::int64_t>(std::time(nullptr));
}

void AuditLog::Record(const std::string& actor, const std::string& action,
                      const std::string& detail) {
    std::string error;
    if (!store_.AddAudit(AuditEntry{0, Now(), actor, action, detail}, error)) {
        log_.Write("audit log: cannot keep \"" + EscapeForLog(action) + "\" by " +
                   EscapeForLog(actor) + ": " + error);
    }
}

std::vector<AuditEntry> AuditLog::Latest(std::size_t limit) {
    return store_.Audit(limit);
}

long AuditLog::Prune(std::chrono::seconds keep) {
    std::string error;
    const long removed = store_.PruneAudit(Now() - keep.count(), error);
    if (removed < 0) {
        log_.Write("audit log: pruning failed: " + error);
    }
    return removed;
}

}  // namespace vantoro::regserver
