/*
 * Runs stored wake schedules. A one-thread pool works out due runs and the next due time, a steady
 * timer bound to a strand waits for it, and when it fires the pool sends the due wakes and works
 * out the next time again. Each run is claimed in the store by moving its handled mark, so only
 * one server sharing the database acts on it, and runs too late are recorded as missed instead of
 * sent. Add pulls the timer earlier when a new schedule runs sooner. Nothing is armed until Start;
 * Stop and the destructor end it.
 */
#include "regserver/schedule/scheduler.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>

#include "base/wake_protocol.h"
#include "regserver/core/formats.h"
#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {
namespace {

ScheduleRule RuleOf(const StoredSchedule& s) {
    return ScheduleRule{s.days, s.minute, s.zone};
}

// Floors milliseconds to seconds for negative values too: -1 ms gives -1 s, where plain division
// would give 0.
std::int64_t FloorSeconds(std::int64_t ms) {
    return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

}  // namespace

// Gives the first reason the ID cannot name a machine, checking in this order: empty, too long, a
// NUL byte. Otherwise returns nullopt.
std::optional<std::string> ScheduleIdProblem(std::string_view id) {
    if (id.empty()) {
        return "a schedule needs a machine";
    }
    if (id.size() > wake::kMaxIdentifierBytes) {
        return "a machine ID is at most " + std::to_string(wake::kMaxIdentifierBytes) + " bytes";
    }
    if (id.find('\0') != std::string_view::npos) {
        return "a machine ID holds no NUL byte";
    }
    return std::nullopt;
}

std::string UnregisteredWarning(std::string_view shownId) {
    return "no machine " + std::string(shownId) +
           " is registered now; the schedule wakes it only once it registers";
}

// Held by shared_ptr so posted tasks keep it alive. The timer handler holds only a weak pointer
// and returns once Impl is gone.
struct Scheduler::Impl : std::enable_shared_from_this<Scheduler::Impl> {
    // A null clock `n` falls back to SystemNowMs. The timer is built on the strand, so its
    // handlers run there.
    Impl(OperatorStore& s, boost::asio::io_context& io, Log& l, AuditLog& a, WakeFor w,
         std::function<std::int64_t()> n)
        : store(s),
          log(l),
          audit(a),
          wake(std::move(w)),
          nowMs(n ? std::move(n) : SystemNowMs),
          strand(boost::asio::make_strand(io)),
          timer(strand) {}

    OperatorStore& store;
    Log& log;
    AuditLog& audit;
    WakeFor wake;
    std::function<std::int64_t()> nowMs;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::steady_timer timer;
    // The runs and the reckoning of the next one, never on the event loop: they read every
    // schedule (thousands, each through the zone rules), and a wake may wait for another
    // server. One thread: one reckoning at a time, in the order asked.
    boost::asio::thread_pool work{1};
    // The store's handled marks and schedule changes one at a time, whichever thread asks
    // (never held while a wake is sent), and the state below.
    std::mutex mutex;
    // Start sets `running`, and Stop or the destructor sets `stopped`. Reckon, ArmEarlier and
    // SetTimer do nothing unless running and not stopped.
    bool running = false;
    bool stopped = false;
    // The due time the timer was last set for; ArmEarlier compares against it. With nothing armed,
    // any new run is armed.
    std::optional<std::int64_t> armedFor;
    // Set by SetRegistered. While unset, Registered treats every ID as registered.
    std::function<bool(const std::string&)> registered;

    // A schedule is named by its number in the log and the audit log.
    static std::string Who(const StoredSchedule& s) { return std::to_string(s.number); }

    // Records one missed run in the store's wake history, the audit log and the server log. A
    // `count` of 3 reads "due <time> and 2 more".
    void ReportMissed(const StoredSchedule& s, std::int64_t due, long count, bool starting) {
        const std::string message =
            "due " + FormatUtc(due) +
            (count > 1 ? " and " + std::to_string(count - 1) + " more" : "") +
            (starting ? " while the server was not running"
                      : " while the server could not run it") +
            "; not sent late";
        WakeRecord record;
        record.machine = s.machine;
        record.by = "schedule";
        record.who = Who(s);
        record.requestedAt = due * 1000;
        record.result = "missed";
        record.message = message;
        std::string error;
        // A zero result means the record was not kept. That is logged, and the audit entry is
        // still written.
        if (store.AddWake(record, error) == 0) {
            log.Write("schedule " + Who(s) + ": the missed run was not kept: " + error);
        }
        audit.Record("schedule " + Who(s), "wake missed", ShownId(s.machine) + ": " + message);
        log.Write("schedule " + Who(s) + " of " + EscapeForLog(ShownId(s.machine)) + ": " +
                  message);
    }

    // At start every run already past was missed while the server was down; later, only
    // one the loop could not get to in time. Each run is claimed under `mutex` and sent
    // after it is let go: a wake routed to another server waits for it, and a schedule
    // change meanwhile must not.
    void RunDueNow(bool starting) {
        const std::int64_t nowMsValue = nowMs();
        const std::int64_t now = FloorSeconds(nowMsValue);
        for (const StoredSchedule& s : store.Schedules()) {
            std::string error;
            // A schedule's due run is the first run after its handled mark. Runs not yet due, and
            // rules that no longer compute, are skipped.
            const auto due = NextRun(RuleOf(s), s.handledUntil, error);
            if (!due || *due > now) {
                continue;
            }
            // Several servers on one database read the same schedules: only the one whose
            // claim moves the mark runs (or reports) this one.
            OperatorStore::Change claim = OperatorStore::Change::Failed;
            {
                const std::lock_guard lock(mutex);
                // Only a Done claim runs or reports the schedule. Failed is logged, and any other
                // result skips it silently.
                claim = store.ClaimScheduleRun(s.number, s.handledUntil, now, error);
            }
            if (claim == OperatorStore::Change::Failed) {
                log.Write("schedule " + Who(s) + ": not run, its mark cannot be moved: " + error);
                continue;
            }
            if (claim != OperatorStore::Change::Done) {
                continue;
            }
            // At start every past run counts as missed, since the limit is 0. Later, only runs
            // more than kScheduleLateLimit seconds late do. A run due at exactly `now` during
            // start is still sent.
            if (now - *due > (starting ? 0 : kScheduleLateLimit)) {
                long count = 0;
                // Counts the runs from `due` up to now, capped at 10000, and reports them all as
                // one missed record.
                for (auto at = due; at && *at <= now && count < 10000;
                     at = NextRun(RuleOf(s), *at, error)) {
                    ++count;
                }
                ReportMissed(s, *due, count, starting);
            } else {
                // The wake is sent outside the lock, and its outcome is only logged.
                const WakeOutcome outcome = wake(s.machine, Requester{"schedule", Who(s)});
                log.Write("schedule " + Who(s) + " of " + EscapeForLog(ShownId(s.machine)) + ": " +
                          EscapeForLog(outcome.message, 200));
            }
        }
    }

    // The earliest run still to come.
    std::optional<std::int64_t> NextDue() {
        std::optional<std::int64_t> next;
        for (const StoredSchedule& s : store.Schedules()) {
            std::string error;
            // Measured from each handled mark, so a past run not yet claimed still counts and
            // makes the timer fire at once.
            const auto due = NextRun(RuleOf(s), s.handledUntil, error);
            if (due && (!next || *due < *next)) {
                next = due;
            }
        }
        return next;
    }

    void Arm() {
        // The reckoning always runs on the work thread, never on the caller's.
        boost::asio::post(work, [self = shared_from_this()] { self->Reckon(); });
    }

    // On `work`: when the timer is to fire.
    void Reckon() {
        {
            const std::lock_guard lock(mutex);
            if (stopped || !running) {
                return;
            }
        }
        // Runs outside the lock, so adds and removes are not held up while every schedule is read.
        const std::optional<std::int64_t> next = NextDue();
        {
            const std::lock_guard lock(mutex);
            // Recorded before the timer is set on the strand, so a later ArmEarlier compares
            // against this value.
            armedFor = next;
        }
        boost::asio::post(strand, [self = shared_from_this(), next] { self->SetTimer(next); });
    }

    // A new schedule's first run: the timer only moves forward to it, so an add does not
    // read every schedule again.
    void ArmEarlier(std::int64_t due) {
        boost::asio::post(strand, [self = shared_from_this(), due] {
            {
                const std::lock_guard lock(self->mutex);
                // Only ever moves the timer earlier. Armed for 09:00, a new run due at 08:00
                // resets it to 08:00, while one due at 10:00 leaves it.
                if (self->stopped || !self->running || (self->armedFor && *self->armedFor <= due)) {
                    return;
                }
                self->armedFor = due;
            }
            self->SetTimer(due);
        });
    }

    // On the strand.
    void SetTimer(std::optional<std::int64_t> next) {
        {
            const std::lock_guard lock(mutex);
            if (stopped || !running) {
                return;
            }
        }
        // Cancelling makes a pending wait's handler receive an error, so it does nothing.
        timer.cancel();
        if (!next) {
            return;
        }
        // Milliseconds until `next`, which is in seconds. A past time gives 0, firing at once
        // without a log line.
        const std::int64_t wait = std::max<std::int64_t>(0, *next * 1000 - nowMs());
        if (wait > 0) {
            log.Write("schedules: the next run is at " + FormatUtc(*next));
        }
        timer.expires_after(std::chrono::milliseconds(wait));
        // A weak pointer, so the pending wait does not keep Impl alive.
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            const auto self = weak.lock();
            if (!self || ec) {
                return;
            }
            // The run and the next reckoning go to the work thread. Reckon re-arms afterwards, so
            // the loop goes on until stopped.
            boost::asio::post(self->work, [self] {
                {
                    const std::lock_guard lock(self->mutex);
                    if (self->stopped) {
                        return;
                    }
                }
                self->RunDueNow(false);
                self->Reckon();
            });
        });
    }
};

Scheduler::Scheduler(OperatorStore& store, boost::asio::io_context& io, Log& log, AuditLog& audit,
                     WakeFor wake, std::function<std::int64_t()> nowMs)
    : impl_(std::make_shared<Impl>(store, io, log, audit, std::move(wake), std::move(nowMs))) {}

// `stopped` makes queued work return early. join then waits for the work thread, so none of it
// runs after Impl's users are gone.
Scheduler::~Scheduler() {
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->work.join();
}

void Scheduler::Start() {
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->running = true;
    }
    // With `starting` true, every past run is reported as missed and never sent.
    impl_->RunDueNow(true);
    // Here, once: the timer is set when Start returns.
    impl_->Reckon();
}

void Scheduler::Stop() {
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    // Cancelled from the calling thread. With `stopped` set, any later SetTimer returns before
    // touching the timer.
    impl_->timer.cancel();
}

// Checks the ID and rule through NextRun from now, stores the schedule, records it and may pull
// the timer earlier. Returns the store's number, or nullopt with `error` filled.
std::optional<std::int64_t> Scheduler::Add(const std::string& machine, const ScheduleRule& rule,
                                           const std::string& actor, std::string& error,
                                           std::optional<std::int64_t>* next) {
    if (const auto problem = ScheduleIdProblem(machine)) {
        error = *problem;
        return std::nullopt;
    }
    const std::int64_t now = FloorSeconds(impl_->nowMs());
    const std::optional<std::int64_t> first = NextRun(rule, now, error);
    if (!first) {
        return std::nullopt;
    }
    StoredSchedule s;
    s.machine = machine;
    s.days = rule.days;
    s.minute = rule.minute;
    s.zone = rule.zone;
    s.createdAt = now;
    // A mark of now means only runs strictly after creation are due, the first of them being
    // `first`.
    s.handledUntil = now;
    {
        const std::lock_guard lock(impl_->mutex);
        s.number = impl_->store.AddSchedule(s, error);
    }
    // The store's number 0 means it did not keep the schedule, with `error` filled by AddSchedule.
    if (s.number == 0) {
        return std::nullopt;
    }
    const std::string what = ShownId(machine) + " " + DaysText(rule.days) + " at " +
                             ClockText(rule.minute) + " " + rule.zone;
    impl_->audit.Record(actor, "schedule added",
                        "schedule " + std::to_string(s.number) + ": " + what);
    impl_->log.Write("schedule " + std::to_string(s.number) + " added: " + EscapeForLog(what, 200));
    impl_->ArmEarlier(*first);
    if (next != nullptr) {
        *next = first;
    }
    return s.number;
}

bool Scheduler::Remove(std::int64_t number, const std::string& actor, std::string& error) {
    OperatorStore::Change change = OperatorStore::Change::Failed;
    {
        const std::lock_guard lock(impl_->mutex);
        change = impl_->store.RemoveSchedule(number, error);
    }
    // Absent gets a readable message; Failed keeps the store's own error.
    if (change == OperatorStore::Change::Absent) {
        error = "no schedule " + std::to_string(number);
    }
    if (change != OperatorStore::Change::Done) {
        return false;
    }
    impl_->audit.Record(actor, "schedule removed", "schedule " + std::to_string(number));
    // The timer stays: if it was for this schedule it fires for nothing and re-arms.
    impl_->log.Write("schedule " + std::to_string(number) + " removed");
    return true;
}

// With `machine` given, only its schedules are listed. Each view carries the next run after its
// mark, or nullopt when the rule no longer computes.
std::vector<ScheduleView> Scheduler::List(const std::optional<std::string>& machine) {
    std::vector<ScheduleView> out;
    for (StoredSchedule& s : impl_->store.Schedules()) {
        if (machine && s.machine != *machine) {
            continue;
        }
        std::string error;
        const auto next = NextRun(RuleOf(s), s.handledUntil, error);
        out.push_back(ScheduleView{std::move(s), next});
    }
    return out;
}

void Scheduler::RunDue() {
    // Runs on the caller's thread as a later check, so the late limit applies rather than the
    // start rule. Then it re-arms through the work thread.
    impl_->RunDueNow(false);
    impl_->Arm();
}

std::optional<std::int64_t> Scheduler::ArmedFor() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->armedFor;
}

void Scheduler::SetRegistered(std::function<bool(const std::string& id)> registered) {
    const std::lock_guard lock(impl_->mutex);
    impl_->registered = std::move(registered);
}

bool Scheduler::Registered(const std::string& id) const {
    std::function<bool(const std::string&)> ask;
    {
        const std::lock_guard lock(impl_->mutex);
        ask = impl_->registered;
    }
    // The predicate is copied under the lock and called outside it. With none set, every ID counts
    // as registered.
    return !ask || ask(id);
}

}  // namespace vantoro::regserver
