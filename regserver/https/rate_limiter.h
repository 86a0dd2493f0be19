// Registrations and withdrawals per source address: a token bucket of `burst` per
// address that refills by one every `every`. Time comes from an injected clock, so a
// test can step it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantoro::regserver {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `burst` 0 or less: no limit. `now` empty: the steady clock.
    RateLimiter(double burst, std::chrono::milliseconds every, Now now = {});

    // Takes a token of `source`'s bucket; false when it has none left.
    bool Allow(const std::string& source);

  private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    double Refill(Clock::duration elapsed) const;
    // A full bucket is the same as none.
    void Prune(Clock::time_point now);

    const double burst_;
    const std::chrono::milliseconds every_;
    const Now now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vantoro::regserver
