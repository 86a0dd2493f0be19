/*
 * Keeps a token bucket per source under one mutex. Each Allow refills the bucket by the elapsed
 * time divided by every_, capped at burst_, then spends one token. Prune drops buckets that would
 * be full anyway once the map grows large.
 */
#include "regserver/https/rate_limiter.h"

#include <algorithm>

namespace vantoro::regserver {

// Past this many addresses, buckets that have filled up again are dropped.
constexpr std::size_t kPruneAbove = 100000;

RateLimiter::RateLimiter(double burst, std::chrono::milliseconds every, Now now)
    : burst_(burst), every_(every), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

bool RateLimiter::Allow(const std::string& source) {
    if (burst_ <= 0) {
        return true;
    }
    const auto now = now_();
    const std::lock_guard lock(mutex_);
    if (buckets_.size() > kPruneAbove) {
        Prune(now);
    }
    // A new source starts full and gets no refill, e.g. burst 5 allows five immediate calls and
    // refuses the sixth.
    auto [it, fresh] = buckets_.try_emplace(source, Bucket{burst_, now});
    Bucket& b = it->second;
    if (!fresh) {
        b.tokens = std::min(burst_, b.tokens + Refill(now - b.last));
        b.last = now;
    }
    if (b.tokens < 1) {
        return false;
    }
    b.tokens -= 1;
    return true;
}

double RateLimiter::Refill(Clock::duration elapsed) const {
    // A non-positive interval refills the bucket fully on every call, which in effect lifts the
    // limit for any burst of 1 or more.
    return every_.count() <= 0 ? burst_
                               : std::chrono::duration<double>(elapsed).count() /
                                     std::chrono::duration<double>(every_).count();
}

void RateLimiter::Prune(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        return entry.second.tokens + Refill(now - entry.second.last) >= burst_;
    });
}

}  // namespace vantoro::regserver
