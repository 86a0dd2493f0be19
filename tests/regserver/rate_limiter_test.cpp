// The rate limiter on a clock the test steps: refills happen at the configured pace,
// not sooner, and each address has a bucket of its own.
#include "regserver/https/rate_limiter.h"

#include <gtest/gtest.h>

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, ABucketOfOneRefillsAfterItsIntervalAndNotBefore) {
    RateLimiter::Clock::time_point now{};
    const auto clock = [&now] { return now; };
    const struct { std::chrono::milliseconds every; } kCases[] = {{300ms}, {1000ms}, {60000ms}};
    for (const auto& c : kCases) {
        RateLimiter limiter(1, c.every, clock);
        EXPECT_TRUE(limiter.Allow("192.0.2.1")) << c.every.count();
        EXPECT_FALSE(limiter.Allow("192.0.2.1")) << c.every.count();
        EXPECT_TRUE(limiter.Allow("192.0.2.2")) << "another address, " << c.every.count();
        now += c.every / 3;
        EXPECT_FALSE(limiter.Allow("192.0.2.1")) << "a third of the interval, " << c.every.count();
        now += c.every - c.every / 3;
        EXPECT_TRUE(limiter.Allow("192.0.2.1")) << "a whole interval, " << c.every.count();
        EXPECT_FALSE(limiter.Allow("192.0.2.1")) << c.every.count();
    }
}

TEST(RateLimiter, ABurstIsSpentThenRefillsOneByOneAndZeroMeansNoLimit) {
    RateLimiter::Clock::time_point now{};
    RateLimiter limiter(3, 1000ms, [&now] { return now; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.Allow("192.0.2.1")) << i;
    }
    EXPECT_FALSE(limiter.Allow("192.0.2.1"));
    now += 1000ms;
    EXPECT_TRUE(limiter.Allow("192.0.2.1"));
    EXPECT_FALSE(limiter.Allow("192.0.2.1"));
    now += 1h;  // a long quiet refills the burst, never more
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.Allow("192.0.2.1")) << i;
    }
    EXPECT_FALSE(limiter.Allow("192.0.2.1"));

    RateLimiter unlimited(0, 1000ms, [&now] { return now; });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(unlimited.Allow("192.0.2.1")) << i;
    }
}

}  // namespace
}  // namespace vantoro::regserver
