/*
 * Runs the periodic expiry of registrations and the trimming of the allocator. ExpiryTimer waits
 * on an io_context timer but posts each Expire call to the store thread, then re-arms. Report logs
 * the count and calls the expired hook. MemoryReturn keeps the time of the last trim in an atomic,
 * so callers racing on different threads trim at most once a second.
 */
#include "regserver/https/housekeeping.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <string>

namespace vantoro::regserver {

ExpiryTimer::ExpiryTimer(boost::asio::io_context& io, boost::asio::thread_pool& storeThread,
                         MachineStore& store, Log& log, std::chrono::seconds after,
                         std::chrono::milliseconds every)
    : timer_(io),
      storeThread_(storeThread),
      store_(store),
      log_(log),
      after_(after),
      every_(every) {}

void ExpiryTimer::Start() {
    if (after_.count() <= 0) {
        return;
    }
    // Once at start (a failure then is retried at the first tick), then periodically.
    boost::asio::post(storeThread_, [this] {
        std::string error;
        // The start-up run passes false, so a failure there is not logged.
        Report(store_.Expire(after_, error), error, false);
    });
    Schedule();
}

void ExpiryTimer::Cancel() {
    timer_.cancel();
}

void ExpiryTimer::Schedule() {
    timer_.expires_after(every_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // Cancel() ends the chain here with operation_aborted, and the timer is not re-armed.
        if (ec) {
            return;
        }
        boost::asio::post(storeThread_, [this] {
            std::string error;
            Report(store_.Expire(after_, error), error, true);
        });
        // The timer is re-armed at once, so a slow Expire does not delay the next tick; further
        // posts queue behind it on the store thread.
        Schedule();
    });
}

void ExpiryTimer::Report(long removed, const std::string& error, bool reportFailure) {
    if (removed < 0 && reportFailure) {
        log_.Write("expiry failed: " + error);
    } else if (removed > 0) {
        log_.Write("expired " + std::to_string(removed) +
                   " registration(s) never withdrawn within " + std::to_string(after_.count()) +
                   " s");
        if (expired_) {
            expired_();
        }
    }
}

void MemoryReturn::AllClosed() {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now().time_since_epoch().count();
    auto last = lastTrim_.load();
    // Ticks are compared as raw counts. The compare-exchange lets only one of several callers that
    // read the same last value do the trim.
    if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count() ||
        !lastTrim_.compare_exchange_strong(last, now)) {
        return;
    }
    ::malloc_trim(0);
}

}  // namespace vantoro::regserver
