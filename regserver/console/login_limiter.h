// Login attempts of the web console: who may try, and in which order the password checks
// run. A source's failures within a window lock that source out until the oldest one ages
// out. Admitted checks wait in one bounded queue and run one at a time (each costs tens of
// MiB): first those from sources with no recent failure, the newest first, then the others
// in arrival order, also paced per account once that account has many failures. Strangers
// who each keep a guess waiting, from ever new addresses, so never make a later login wait
// for all of theirs (theirs wait, and are dropped when their clients give up), and guessers
// that keep their addresses fall behind everyone. A full queue refuses a newcomer with
// failures; a clean one takes the place of the latest with failures, or else of the clean
// one that has waited longest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "regserver/console/sessions.h"

namespace vantoro::regserver {

struct LoginLimits {
    std::size_t sourceFailures = 5;  // per source within sourceWindow: locked out
    std::chrono::seconds sourceWindow{300};
    std::size_t accountFailures = 10;  // per account within accountWindow: paced
    std::chrono::seconds accountWindow{300};
    // Between the starts of a paced account's checks from sources with failures.
    std::chrono::milliseconds accountSpacing{1000};
    std::size_t concurrentPerSource = 1;
    std::size_t maxWaiting = 32;     // checks queued or running at once
    std::size_t maxSources = 4096;   // sources remembered; the stalest go first
    std::size_t maxAccounts = 4096;  // accounts remembered likewise
};

class LoginLimiter {
  public:
    using Ticket = std::uint64_t;

    explicit LoginLimiter(LoginLimits limits = {}) : limits_(limits) {}

    // std::nullopt: the attempt may go ahead and is now in flight (Queue it, or Finish
    // it). Otherwise how long until this source may try again.
    std::optional<std::chrono::seconds> Admit(const std::string& source, SteadyTime now);

    struct Queued {
        bool accepted = false;
        // A waiting check that gave its place up to this one: answer it as refused and
        // Finish it without a failure.
        std::optional<Ticket> displaced;
    };
    // Puts an admitted attempt for `account` in the queue; not accepted when the queue is
    // full (then Finish it without a failure).
    Queued Queue(Ticket ticket, const std::string& source, const std::string& account,
                 SteadyTime now);

    // The check to start next, when one may start now; taken off the queue. Otherwise,
    // in `wakeAt`, when one may (nothing set: none waits).
    std::optional<Ticket> Next(SteadyTime now, std::optional<SteadyTime>& wakeAt);

    // Ends an admitted attempt (run, dropped or refused): a failure counts against the
    // source and the account, a success clears the source's record. `counts` false: it
    // was never judged (its client went, the queue was full).
    void Finish(const std::string& source, const std::string& account, bool succeeded,
                SteadyTime now, bool counts = true);

    std::size_t Waiting() const { return queue_.size(); }

  private:
    struct Record {
        std::deque<SteadyTime> failures;
        std::size_t inFlight = 0;
        SteadyTime lastSeen{};
    };
    struct Account {
        std::deque<SteadyTime> failures;
        SteadyTime nextSlot{};
        SteadyTime lastSeen{};
    };
    struct Entry {
        Ticket ticket = 0;
        std::string source;
        std::string account;
        bool clean = true;  // its source had no failure within the window when it came
    };
    static void Age(std::deque<SteadyTime>& failures, std::chrono::seconds window, SteadyTime now);
    void MakeRoom();
    void MakeAccountRoom();
    bool Paced(Account& account, SteadyTime now);

    LoginLimits limits_;
    std::unordered_map<std::string, Record> sources_;
    std::unordered_map<std::string, Account> accounts_;
    std::vector<Entry> queue_;  // arrival order
};

}  // namespace vantoro::regserver
