// The server's chores besides answering: dropping registrations never withdrawn, and
// giving memory back after a burst of connections.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>

#include "regserver/core/log.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

// Expires old registrations once at Start() and then every `every`, on the store's
// thread. A zero `after` does nothing.
class ExpiryTimer {
  public:
    ExpiryTimer(boost::asio::io_context& io, boost::asio::thread_pool& storeThread,
                MachineStore& store, Log& log, std::chrono::seconds after,
                std::chrono::milliseconds every);
    void Start();
    void Cancel();
    // Called on the store's thread after an expiry removed anything.
    void OnExpired(std::function<void()> expired) { expired_ = std::move(expired); }

  private:
    void Schedule();
    void Report(long removed, const std::string& error, bool reportFailure);

    boost::asio::steady_timer timer_;
    boost::asio::thread_pool& storeThread_;
    MachineStore& store_;
    Log& log_;
    const std::chrono::seconds after_;
    const std::chrono::milliseconds every_;
    std::function<void()> expired_;
};

// A burst of connections leaves the allocator holding its peak (every loop thread has an
// arena of its own): once none is open, the free pages go back, at most once a second,
// so a server that weathered a flood does not keep the flood's footprint.
class MemoryReturn {
  public:
    // Call when the last open connection has gone; any thread.
    void AllClosed();

  private:
    std::atomic<std::chrono::steady_clock::rep> lastTrim_{0};
};

}  // namespace vantoro::regserver
