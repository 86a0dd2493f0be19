/*
 * Turns Windows power events into SleepCycle calls run on one worker thread. A suspend waits for
 * any earlier job within the budget, starts BeforeSleep with what is left and waits for it within
 * that same budget; a resume joins the worker and starts AfterWake. busy_ under lock_, signalled
 * through ended_, lets the handler wait with a limit, while Join waits without one. Each Start
 * follows a Join, so worker_ is never replaced while joinable.
 */
#include "sleepagent/win32/power_events.h"

#include <windows.h>

namespace vantoro {
namespace {

std::string Millis(std::chrono::steady_clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
           " ms";
}

}  // namespace

void PowerEvents::OnPowerEvent(std::uint32_t event) {
    switch (event) {
        case PBT_APMSUSPEND:
            Suspending();
            break;
        case PBT_APMRESUMEAUTOMATIC:
        case PBT_APMRESUMESUSPEND:
            Resumed();
            break;
        default:
            break;  // power source, battery and setting changes are not ours
    }
}

void PowerEvents::Suspending() {
    const auto announced = std::chrono::steady_clock::now();
    const Budget budget(budget_);
    Say("Windows announced a suspend: arming");
    // A withdrawal still under way goes out before the next registration, if it can.
    if (!WaitIdle(budget.Left())) {
        Say("the last withdrawal still runs at the end of the budget: this sleep is not armed");
        return;
    }
    Join();
    resumed_ = false;
    const std::chrono::milliseconds left = budget.Left();
    Start([this, left] {
        const bool armed = cycle_.BeforeSleep(left);
        const std::lock_guard<std::mutex> hold(lock_);
        armed_ = armed;
    });
    // On a timeout the worker keeps running and is joined by the next resume or suspend.
    if (!WaitIdle(budget.Left())) {
        Say(JoinLine({"the arming still runs at the end of its budget (",
                      Millis(std::chrono::steady_clock::now() - announced),
                      "): the suspend goes on"}));
        return;
    }
    Join();
    Say(JoinLine({armed_ ? "armed and registered" : "not registered", " in ",
                  Millis(std::chrono::steady_clock::now() - announced), ": the suspend goes on"}));
}

void PowerEvents::Resumed() {
    // Only Suspending sets this false, so the second resume of a sleep, or a resume with no
    // suspend, starts no withdrawal.
    if (resumed_) {
        return;
    }
    resumed_ = true;
    // A late arming ends within its exchange's limit; waiting for it keeps the withdrawal
    // behind the registration.
    Join();
    Say("Windows announced the resume");
    Start([this] { cycle_.AfterWake(); });
}

void PowerEvents::WithdrawLeftBehind() {
    Join();
    Start([this] { cycle_.AfterWake(); });
}

void PowerEvents::Start(std::function<void()> job) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        busy_ = true;
    }
    worker_ = std::thread([this, job = std::move(job)] {
        job();
        {
            const std::lock_guard<std::mutex> hold(lock_);
            busy_ = false;
        }
        ended_.notify_all();
    });
}

bool PowerEvents::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // A negative limit is clamped to zero, which checks busy_ once without waiting.
    return ended_.wait_for(hold, std::max(limit, std::chrono::milliseconds(0)),
                           [this] { return !busy_; });
}

void PowerEvents::Join() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

}  // namespace vantoro
