// Timed wakes: each machine's schedules, kept in the operator store and run by one timer on
// the server's event loop armed for the next run of them all; the runs and the reckoning of
// the next one take a thread of their own. A new schedule only brings the timer forward (no
// re-reading of every schedule, so adding costs the same however many there are); a removed
// one may let the timer fire for nothing, which then re-arms it.
// Each run is a wake through the same path as the console's, asked for by "schedule N". A
// run that falls while the server is down is reported (audit log and wake history), never
// sent late.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/audit/audit_log.h"
#include "regserver/core/log.h"
#include "regserver/history/wake_history.h"
#include "regserver/schedule/schedule_rule.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

struct ScheduleView {
    StoredSchedule stored;
    std::optional<std::int64_t> next;  // seconds since 1970
};

// A run this much after it was due is reported missed instead of sent.
inline constexpr std::int64_t kScheduleLateLimit = 300;

// Why no registration could carry `id` (empty, longer than an identifier can be, or with a
// NUL byte); nullopt when one could.
std::optional<std::string> ScheduleIdProblem(std::string_view id);

// What the schedule commands and the console say beside a new schedule whose machine is
// not registered now.
std::string UnregisteredWarning(std::string_view shownId);

class Scheduler {
  public:
    using WakeFor = std::function<WakeOutcome(const std::string& id, const Requester& who)>;
    // `nowMs` (milliseconds since 1970) empty: the system's clock.
    Scheduler(OperatorStore& store, boost::asio::io_context& io, Log& log, AuditLog& audit,
              WakeFor wake, std::function<std::int64_t()> nowMs = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Reports the runs missed since the last stop, then arms the timer. Any thread.
    void Start();
    // On the loop: no run after it.
    void Stop();

    // Any thread. The new schedule's number, or nullopt with `error` filled (a bad zone,
    // no day, an ID no registration could carry). `actor` is who asked, for the audit log.
    // `next`, when given, gets the new schedule's first run.
    std::optional<std::int64_t> Add(const std::string& machine, const ScheduleRule& rule,
                                    const std::string& actor, std::string& error,
                                    std::optional<std::int64_t>* next = nullptr);
    bool Remove(std::int64_t number, const std::string& actor, std::string& error);
    // One machine's schedules, or all of them when `machine` is empty.
    std::vector<ScheduleView> List(const std::optional<std::string>& machine = std::nullopt);

    // Reports what was missed and runs what is due now; what the timer does. Any thread.
    void RunDue();
    // When the timer is armed for (seconds since 1970), if anything is scheduled.
    std::optional<std::int64_t> ArmedFor() const;

    // Whether a machine of `id` is registered now, asked of `registered` (SetRegistered);
    // true when nothing was given to ask. A schedule may name a machine that registers
    // later, so this only warns.
    void SetRegistered(std::function<bool(const std::string& id)> registered);
    bool Registered(const std::string& id) const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantoro::regserver
