// The audit log: who logged in (or failed to), who woke what, who made or revoked a token;
// kept in the operator store, shown in the web console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

class AuditLog {
  public:
    // `wallClock` (seconds since 1970) empty: the system's clock.
    AuditLog(OperatorStore& store, Log& log, std::function<std::int64_t()> wallClock = {});
    // Any thread. A failed write is logged: the event itself is never held up by it.
    void Record(const std::string& actor, const std::string& action, const std::string& detail);
    std::vector<AuditEntry> Latest(std::size_t limit = 200);
    // Drops entries older than `keep`; how many, or -1.
    long Prune(std::chrono::seconds keep);

  private:
    std::int64_t Now() const;
    OperatorStore& store_;
    Log& log_;
    std::function<std::int64_t()> wallClock_;
};

}  // namespace vantoro::regserver
