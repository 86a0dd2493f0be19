/*
 * Runs the agent on an sd-event loop on the calling thread. logind's PrepareForSleep signal hands
 * an arming to the single worker thread, and the worker reports its end by writing the eventfd
 * done_, which the loop dispatches to OnArmingDone. A relative timer set at the announcement lets
 * the sleep go on if the arming outlasts the budget. job_ and stopping_ pass between the threads
 * under workerLock_; arming_, the inhibitor and the timer are touched only from loop callbacks. On
 * resume the loop waits out any arming, runs the cycle's AfterWake and takes a new inhibitor.
 */
#include "sleepagent/linux/agent_loop.h"

#include <signal.h>
#include <sys/eventfd.h>

#include <cstdint>

#include "sleepagent/linux/inhibitor.h"

namespace vantoro {
namespace {

constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::string Millis(std::chrono::steady_clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
           " ms";
}

}  // namespace

AgentLoop::~AgentLoop() {
    StopWorker();
}

void AgentLoop::StartWorker() {
    // The thread captures `this`, so the destructor's StopWorker must join it before any member
    // goes away.
    worker_ = std::thread([this] { WorkerLoop(); });
}

void AgentLoop::WorkerLoop() {
    std::unique_lock<std::mutex> hold(workerLock_);
    for (;;) {
        // The predicate covers spurious wakeups and a job set before the wait began; when both are
        // set, the pending job is run before stopping.
        workerWake_.wait(hold, [this] { return job_ || stopping_; });
        if (!job_) {
            return;  // stopping, with no arming asked for
        }
        // The lock is released during the arming so the loop thread can take it without waiting on
        // BeforeSleep.
        hold.unlock();
        // armed_ is stored before the eventfd write, so the loop sees the result when it reads
        // done_.
        armed_ = cycle_.BeforeSleep(budget_);
        const std::uint64_t one = 1;
        // Adds 1 to the eventfd counter, making done_ readable for the loop.
        [[maybe_unused]] const ssize_t written = ::write(done_.get(), &one, sizeof one);
        hold.lock();
        // job_ is cleared only after the write, so WaitForWorker returns only once the result is
        // stored.
        job_ = false;
        workerWake_.notify_all();
    }
}

void AgentLoop::WaitForWorker() {
    std::unique_lock<std::mutex> hold(workerLock_);
    workerWake_.wait(hold, [this] { return !job_; });
}

// Does nothing if Run never started the worker or it was already joined, so Run's stop and the
// destructor's can both run.
void AgentLoop::StopWorker() {
    if (!worker_.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(workerLock_);
        stopping_ = true;
    }
    workerWake_.notify_all();
    worker_.join();
}

int AgentLoop::Run() {
    sd_event* rawEvent = nullptr;
    if (sd_event_new(&rawEvent) < 0) {
        Say("cannot make an event loop");
        return 1;
    }
    event_.reset(rawEvent);
    // With no handler, sd-event ends the loop when either signal arrives.
    for (const int signal : {SIGTERM, SIGINT}) {
        if (sd_event_add_signal(event_.get(), nullptr, signal, nullptr, nullptr) < 0) {
            Say("cannot take SIGTERM and SIGINT");
            return 1;
        }
    }
    // Non-blocking, so a read of done_ when no write is pending returns at once instead of holding
    // up the loop.
    done_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    sd_event_source* rawSource = nullptr;
    if (!done_ ||
        sd_event_add_io(event_.get(), &rawSource, done_.get(), EPOLLIN, OnArmingDone, this) < 0) {
        Say("cannot make the arming's completion source");
        return 1;
    }
    doneSource_.reset(rawSource);

    bus_ = OpenSystemBus();
    if (!bus_ || sd_bus_attach_event(bus_.get(), event_.get(), SD_EVENT_PRIORITY_NORMAL) < 0) {
        Say("the system bus cannot be reached");
        return 1;
    }
    sd_bus_slot* rawSlot = nullptr;
    // The match names no sender; OnPrepareForSleep checks the sender against logind_.
    if (sd_bus_match_signal(bus_.get(), &rawSlot, nullptr, kLogindPath, kManager, "PrepareForSleep",
                            OnPrepareForSleep, this) < 0) {
        Say("cannot watch logind's PrepareForSleep");
        return 1;
    }
    match_.reset(rawSlot);
    // The worker starts while idle, before any sleep can be announced.
    StartWorker();
    TakeInhibitor();
    // Only the first inhibitor is required; one refused after a resume leaves the loop running and
    // the next sleep unarmed.
    if (!inhibitor_) {
        return 1;
    }
    Say("waiting for a sleep");
    const int result = sd_event_loop(event_.get());
    Say("stopping");
    // A running arming is finished before the join returns.
    StopWorker();
    return result < 0 ? 1 : 0;
}

void AgentLoop::TakeInhibitor() {
    std::string error;
    inhibitor_ = TakeSleepInhibitor(bus_.get(), logind_, error);
    if (inhibitor_) {
        Say("holding a delay inhibitor for sleep");
    } else {
        Say(JoinLine({"logind refused a delay inhibitor: ", error}));
    }
}

int AgentLoop::OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& loop = *static_cast<AgentLoop*>(self);
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || loop.logind_ != sender) {
        return 0;  // only logind's own announcement counts
    }
    int start = 0;
    // "b" is one boolean: true before the sleep, false after the resume.
    if (sd_bus_message_read(message, "b", &start) < 0) {
        return 0;
    }
    if (start != 0) {
        loop.SleepAnnounced();
    } else {
        loop.Resumed();
    }
    return 0;
}

void AgentLoop::SleepAnnounced() {
    if (!inhibitor_) {
        Say("logind announced a sleep while no inhibitor was held: this sleep is not armed");
        return;
    }
    // A second announcement during an arming does not queue another.
    if (arming_) {
        Say("logind announced a sleep while the last arming still runs: not armed again");
        return;
    }
    Say("logind announced a sleep: arming");
    announced_ = std::chrono::steady_clock::now();
    // Cleared before the job starts, so a result from an earlier sleep cannot be reported for this
    // one.
    armed_ = false;
    arming_ = true;
    sd_event_source* rawTimer = nullptr;
    // If the timer cannot be added, the inhibitor is let go only when the arming ends.
    if (sd_event_add_time_relative(event_.get(), &rawTimer, CLOCK_MONOTONIC, Usec(budget_), 0,
                                   OnBudgetSpent, this) >= 0) {
        budgetTimer_.reset(rawTimer);
    }
    {
        const std::lock_guard<std::mutex> hold(workerLock_);
        job_ = true;
    }
    workerWake_.notify_all();
}

int AgentLoop::OnArmingDone(sd_event_source*, int, uint32_t, void* self) {
    static_cast<AgentLoop*>(self)->FinishArming();
    return 0;
}

void AgentLoop::FinishArming() {
    std::uint64_t count = 0;
    // Reading empties the counter so done_ stops being readable; from Resumed the read may find
    // nothing, which non-blocking mode allows.
    [[maybe_unused]] const ssize_t got = ::read(done_.get(), &count, sizeof count);
    // Both the done_ source and Resumed call this; the first call clears arming_ and the second
    // returns here.
    if (!arming_) {
        return;
    }
    arming_ = false;
    // The worker clears job_ right after its write, so this wait is short.
    WaitForWorker();
    budgetTimer_.reset();
    // An inhibitor still held means the arming ended within its budget; otherwise the timer
    // already let the sleep go on and only the lateness is logged.
    if (inhibitor_) {
        LetSleepGoOn(armed_ ? "armed and registered" : "not registered");
        return;
    }
    Say(JoinLine({"the arming ended ", Millis(std::chrono::steady_clock::now() - announced_),
                  " after the announcement, past its budget", armed_ ? ": registered" : ""}));
}

int AgentLoop::OnBudgetSpent(sd_event_source*, uint64_t, void* self) {
    auto& loop = *static_cast<AgentLoop*>(self);
    // Nothing to do when the arming has ended or the inhibitor is already gone.
    if (loop.arming_ && loop.inhibitor_) {
        loop.LetSleepGoOn("the arming is still running at the end of its budget");
    }
    return 0;
}

void AgentLoop::LetSleepGoOn(const char* why) {
    budgetTimer_.reset();
    ReleaseSleepInhibitor(inhibitor_);
    Say(JoinLine({why, "; inhibitor released after ",
                  Millis(std::chrono::steady_clock::now() - announced_), ", the sleep goes on"}));
}

void AgentLoop::Resumed() {
    // A late arming ends within its exchange's limit; its registration is withdrawn too.
    // Waiting for it here keeps the withdrawal behind the registration.
    WaitForWorker();
    // Finishes the arming here if done_ has not been dispatched yet; the later event then finds
    // arming_ false.
    FinishArming();
    // Covers an inhibitor still held, for example when the sleep was announced but not armed.
    ReleaseSleepInhibitor(inhibitor_);
    Say("logind announced the resume");
    cycle_.AfterWake();
    // A refused inhibitor is logged, and the next announcement is then reported as not armed.
    TakeInhibitor();
}

}  // namespace vantoro
