// Proof of wake: every wake asked for (by an operator, a token or a schedule) is kept per
// machine with the time each datagram left, and whether the machine came back within a
// window (it withdrew its registration after resuming, or registered again) and how long
// that took. Kept for a bounded time and a bounded count per machine.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

struct HistoryOptions {
    // A withdrawal or registration this soon after the first datagram counts as its return.
    std::chrono::seconds backWindow{std::chrono::minutes(15)};
    std::chrono::seconds keep{std::chrono::hours(24 * 30)};
    std::size_t perMachine = 100;
    std::chrono::milliseconds pruneEvery{std::chrono::hours(1)};
};

// Who asked: `by` is "operator", "token" or "schedule", `who` its name.
struct Requester {
    std::string by;
    std::string who;
};

class WakeHistory {
  public:
    // Store writes for datagrams run on `io` (the rendezvous tells of them under its
    // lock). `nowMs` (milliseconds since 1970) empty: the system's clock.
    WakeHistory(OperatorStore& store, boost::asio::io_context& io, Log& log,
                HistoryOptions options = {}, std::function<std::int64_t()> nowMs = {});
    ~WakeHistory();
    WakeHistory(const WakeHistory&) = delete;
    WakeHistory& operator=(const WakeHistory&) = delete;

    // Wakes `id` through `wake` for `who`, and keeps what happened.
    WakeOutcome Wake(const std::string& id, const Requester& who,
                     const std::function<WakeOutcome(const std::string&)>& wake);
    // RendezvousConfig::wakeSent.
    void DatagramSent(const std::string& id);
    // WatchedStore's notice.
    void Returned(const std::string& id, const std::string& how);

    // A machine's latest wakes, newest first.
    std::vector<WakeRecord> Of(const std::string& id, std::size_t limit = 100);
    // true: came back; false: the window passed without it; nullopt: not sent, or the
    // window is still open.
    std::optional<bool> CameBack(const WakeRecord& wake) const;

    // Prunes now and then every `pruneEvery` on the loop, until Stop() (on the loop).
    void StartPruning();
    void Stop();
    long Prune();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "2027-01-15 08:00:00.250 UTC" for a time in milliseconds since 1970.
std::string FormatUtcMs(std::int64_t ms);

}  // namespace vantoro::regserver
