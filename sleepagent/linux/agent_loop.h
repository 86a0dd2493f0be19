// The agent's life on the system bus: hold a delay inhibitor, arm on logind's announced
// sleep and let the inhibitor go when done or when the budget runs out, withdraw after
// the resume and take a new inhibitor; until SIGTERM or SIGINT.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <systemd/sd-event.h>

#include "base/linux/system_bus.h"
#include "base/linux/unique_fd.h"
#include "base/unique_resource.h"
#include "sleepagent/sleep_cycle.h"

namespace vantoro {

using Event = UniquePtrWith<sd_event, sd_event_unref>;
using EventSource = UniquePtrWith<sd_event_source, sd_event_source_disable_unref>;

class AgentLoop {
  public:
    AgentLoop(SleepCycle& cycle, std::chrono::milliseconds budget, ProgressFn log)
        : cycle_(cycle), budget_(budget), log_(std::move(log)) {}
    ~AgentLoop();
    AgentLoop(const AgentLoop&) = delete;
    AgentLoop& operator=(const AgentLoop&) = delete;

    // SIGTERM and SIGINT must be blocked in every thread before this is called (the
    // loop takes them through a signal source). 0 after a signal, 1 when it cannot start.
    int Run();

  private:
    static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*);
    static int OnArmingDone(sd_event_source*, int fd, uint32_t, void* self);
    static int OnBudgetSpent(sd_event_source*, uint64_t, void* self);

    void TakeInhibitor();
    void SleepAnnounced();
    void Resumed();
    void LetSleepGoOn(const char* why);
    void FinishArming();
    void StartWorker();
    void WorkerLoop();
    void WaitForWorker();
    void StopWorker();
    void Say(std::string_view line) const { ReportProgress(log_, line); }

    SleepCycle& cycle_;
    std::chrono::milliseconds budget_;
    ProgressFn log_;
    Event event_;
    Bus bus_;
    Slot match_;
    std::string logind_;
    UniqueFd inhibitor_;
    UniqueFd done_;  // an eventfd the worker writes when the arming has ended
    EventSource doneSource_;
    EventSource budgetTimer_;
    // One worker for the agent's life, started while idle: a sleep's budget pays neither
    // for a new thread nor for the per-thread state the HTTPS client builds in it.
    std::thread worker_;
    std::mutex workerLock_;
    std::condition_variable workerWake_;
    bool job_ = false;       // an arming is asked for or running (under workerLock_)
    bool stopping_ = false;  // the worker is to end (under workerLock_)
    bool arming_ = false;    // from the announcement until FinishArming has seen the end
    std::atomic<bool> armed_{false};
    std::chrono::steady_clock::time_point announced_{};
};

}  // namespace vantoro
