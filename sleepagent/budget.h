// The time a sleep may be held for the arming, and the exchange and pause that keep to it:
// an exchange ends when the budget does, and none starts once it is spent.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "registration/registration.h"

namespace vantoro {

class Budget {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Budget(std::chrono::milliseconds length) : end_(Clock::now() + length) {}
    std::chrono::milliseconds Left() const;
    bool Spent() const { return Left().count() <= 0; }

  private:
    Clock::time_point end_;
};

// One exchange that ends after the given limit at the latest (ExchangeWithin on Linux).
using ExchangeWithinFn = std::function<ExchangeResult(
    std::u16string_view url, std::span<const std::uint8_t> body, std::chrono::milliseconds)>;

class BudgetedTransport final : public HttpsTransport {
  public:
    BudgetedTransport(const Budget& budget, ExchangeWithinFn exchange)
        : budget_(budget), exchange_(std::move(exchange)) {}
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override;

  private:
    const Budget& budget_;
    ExchangeWithinFn exchange_;
};

// Pauses no longer than the budget has left.
SleepFn BudgetedSleep(const Budget& budget, SleepFn inner);

}  // namespace vantoro
