/*
 * Writes audit entries to the operator store, logging any entry the store refuses instead of
 * passing the failure on. RecordLimited runs each entry through a limiter made with 10 and one
 * minute: when the limiter reports entries left out, a "server" entry with that count is written
 * first, then the entry itself if it is let through. Latest reads back from the store, and Prune
 * removes entries older than a given age.
 */
#include "regserver/audit/audit_log.h"

#include <ctime>

namespace vantoro::regserver {

AuditLog::AuditLog(OperatorStore& store, Log& log, std::function<std::int64_t()> wallClock)
    : store_(store),
      log_(log),
      wallClock_(std::move(wallClock)),
      limited_(10, std::chrono::minutes(1)) {}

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

void AuditLog::RecordLimited(const std::string& actor, const std::string& action,
                             const std::string& detail) {
    long leftOut = 0;
    const bool record = limited_.Take(leftOut);
    if (leftOut > 0) {
        Record("server", action, std::to_string(leftOut) + " more were not recorded one by one");
    }
    if (record) {
        Record(actor, action, detail);
    }
}

std::vector<AuditEntry> AuditLog::Latest(std::size_t limit) {
    return store_.Audit(limit);
}

long AuditLog::Prune(std::chrono::seconds keep) {
    std::string error;
    // The cutoff is now minus `keep`: at now 1000000 with a day kept, entries before 913600 go. A
    // negative count means failure and is returned unchanged after the log line.
    const long removed = store_.PruneAudit(Now() - keep.count(), error);
    if (removed < 0) {
        log_.Write("audit log: pruning failed: " + error);
    }
    return removed;
}

}  // namespace vantoro::regserver
