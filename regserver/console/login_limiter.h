// Login attempts of the web console, limited per source address and for the whole server:
// a source's failures within a window lock that source out until the oldest one ages out;
// many failures from all sources together slow every check down (they wait their turn,
// `globalSpacing` apart) but never refuse one, so guessers cannot lock the operator out.
// Checks run one at a time on the console's worker, since each costs tens of MiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "regserver/console/sessions.h"

namespace vantoro::regserver {

struct LoginLimits {
    std::size_t sourceFailures = 5;  // per source within sourceWindow
    std::chrono::seconds sourceWindow{300};
    std::size_t globalFailures = 30;  // all sources together within globalWindow: pacing
    std::chrono::seconds globalWindow{300};
    std::size_t concurrentPerSource = 1;
    // Checks admitted at once before the next ones are paced too.
    std::size_t concurrentGlobal = 2;
    std::size_t maxSources = 4096;                  // sources remembered; the stalest go first
    std::chrono::milliseconds globalSpacing{2000};  // between checks while pacing
};

class LoginLimiter {
  public:
    explicit LoginLimiter(LoginLimits limits = {}) : limits_(limits) {}

    // std::nullopt: the attempt may go ahead and is now in flight (end it with Finish).
    // Otherwise how long until this source may try again.
    std::optional<std::chrono::seconds> Admit(const std::string& source, SteadyTime now);
    // Ends an admitted attempt: a failure counts, a success clears the source's record.
    void Finish(const std::string& source, bool succeeded, SteadyTime now);
    // For an admitted attempt: how long its check waits first. Zero unless many failures
    // (or checks in flight) from all sources together call for pacing; then each check
    // takes the next slot, `globalSpacing` after the one before.
    std::chrono::milliseconds Pace(SteadyTime now);

  private:
    struct Record {
        std::deque<SteadyTime> failures;
        std::size_t inFlight = 0;
        SteadyTime lastSeen{};
    };
    void Age(std::deque<SteadyTime>& failures, std::chrono::seconds window, SteadyTime now) const;
    void MakeRoom();

    LoginLimits limits_;
    std::unordered_map<std::string, Record> sources_;
    std::deque<SteadyTime> globalFailures_;
    std::size_t globalInFlight_ = 0;
    SteadyTime nextSlot_{};
};

}  // namespace vantoro::regserver
