// Login attempts of the web console, limited per source address and for the whole server:
// failures within a window lock the source (or everyone) out until the oldest one ages out,
// and only a few password checks run at once, since each costs tens of MiB.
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
    std::size_t globalFailures = 30;  // all sources together within globalWindow
    std::chrono::seconds globalWindow{300};
    std::size_t concurrentPerSource = 1;
    std::size_t concurrentGlobal = 2;
    std::size_t maxSources = 4096;  // sources remembered; the stalest go first
};

class LoginLimiter {
  public:
    explicit LoginLimiter(LoginLimits limits = {}) : limits_(limits) {}

    // std::nullopt: the attempt may go ahead and is now in flight (end it with Finish).
    // Otherwise how long until this source may try again.
    std::optional<std::chrono::seconds> Admit(const std::string& source, SteadyTime now);
    // Ends an admitted attempt: a failure counts, a success clears the source's record.
    void Finish(const std::string& source, bool succeeded, SteadyTime now);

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
};

}  // namespace vantoro::regserver
