// The agent's answer to Windows' power events, whichever way they arrive (the service
// control handler, or a window's WM_POWERBROADCAST in console mode). Windows cannot be
// held back from a suspend: the arming gets its budget, inside the two seconds Windows
// allows, and the handler returns when it is done or when the budget is spent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "sleepagent/sleep_cycle.h"

namespace vantoro {

class PowerEvents {
  public:
    PowerEvents(SleepCycle& cycle, std::chrono::milliseconds budget, ProgressFn log)
        : cycle_(cycle), budget_(budget), log_(std::move(log)) {}
    ~PowerEvents() { Join(); }
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

    // One event as Windows names it (PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, ...). A
    // suspend returns once armed and registered, or when the budget is spent; a resume
    // returns at once and the withdrawal follows on a thread of its own.
    void OnPowerEvent(std::uint32_t event);

    // Withdraws, on the worker, a registration that an agent which has since ended left
    // at the server (the service stopped or failed between a suspend and its resume).
    void WithdrawLeftBehind();

    // Waits at most `limit` for a withdrawal or a late arming to end; true when none runs.
    bool WaitIdle(std::chrono::milliseconds limit);

  private:
    void Suspending();
    void Resumed();
    void Start(std::function<void()> job);
    void Join();
    void Say(std::string_view line) const { ReportProgress(log_, line); }

    SleepCycle& cycle_;
    std::chrono::milliseconds budget_;
    ProgressFn log_;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool busy_ = false;
    bool armed_ = false;
    // Windows follows an unattended resume with a second one once someone is there
    // (PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND): one withdrawal per sleep.
    bool resumed_ = true;
};

}  // namespace vantoro
