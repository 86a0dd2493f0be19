// One sleep as the agent sees it: before it, arm and register within the budget (unless
// another process already has); after the resume, read the wake code and withdraw.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "arming/transition_halves.h"
#include "sleepagent/budget.h"
#include "sleepagent/registration_memory.h"
#include "sleepagent/settings.h"

namespace vantoro {

// The armed mark (arming/armed_marker.h) as the agent reads and writes it.
class MarkBoard {
  public:
    virtual ~MarkBoard() = default;
    // Who holds an arming made by another process that still runs ("dialog, pid 42").
    virtual std::optional<std::string> HeldByOther() = 0;
    // Server and identifier (UTF-8) of a registration that an agent which has since
    // ended left at the server.
    virtual std::optional<std::pair<std::string, std::string>> LeftByEndedAgent() = 0;
    virtual void ClearLeftBehind() = 0;
    // The mark in this agent's own name.
    virtual ArmedMarker& Own() = 0;
};

struct AgentPorts {
    Controller& controller;
    Network& network;
    // Refreshes `adapter`; false with `why` when no wake-capable adapter is there.
    std::function<bool(std::string& why)> findAdapter;
    const SelectedAdapterRecord& adapter;
    LeaseFn lease;
    RandomSource& random;
    ExchangeWithinFn exchangeWithin;  // for the registration, which has a budget
    HttpsTransport& transport;        // for the withdrawal, which has none
    SleepFn sleep;
    MarkBoard& marks;
    ProgressFn log;  // one line each; the arming's own progress lines come here too
    // The registrations this computer made and has not withdrawn; null remembers none.
    RegistrationMemory* memory = nullptr;
    // Why `controller` is a refusing stand-in for a library that could not be used;
    // empty when the library was loaded.
    std::string controllerProblem{};
};

inline constexpr int kWokenByServer = 1;

class SleepCycle {
  public:
    SleepCycle(AgentSettings settings, AgentPorts& ports)
        : settings_(std::move(settings)), ports_(ports) {}

    // Arms and registers for the sleep logind announced, giving up once `budget` is
    // spent; true when this sleep is armed and registered by this agent.
    bool BeforeSleep(std::chrono::milliseconds budget);

    // After the resume: withdraws what BeforeSleep registered, or what an agent that has
    // since ended left behind. Returns the wake code when a registration was withdrawn.
    std::optional<int> AfterWake();

  private:
    bool MayOverwrite(const std::string& server, const std::string& id) const;

    AgentSettings settings_;
    AgentPorts& ports_;
    std::optional<ArmedState> armed_;
};

}  // namespace vantoro
