/*
 * Measures a budget on the steady clock and cuts each exchange and each pause to what remains of
 * it.
 */
#include "sleepagent/budget.h"

#include <algorithm>

namespace vantoro {

std::chrono::milliseconds Budget::Left() const {
    // Negative once the end has passed; duration_cast truncates toward zero, so less than 1 ms
    // left reads as 0, which counts as spent.
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
}

ExchangeResult BudgetedTransport::Exchange(std::u16string_view url,
                                           std::span<const std::uint8_t> body) {
    const std::chrono::milliseconds left = budget_.Left();
    if (left.count() <= 0) {
        ExchangeResult result;
        result.status = ExchangeResult::Status::SendFailed;
        result.error = "the time before the sleep is spent";
        return result;
    }
    // The whole remainder becomes this exchange's limit.
    return exchange_(url, body, left);
}

SleepFn BudgetedSleep(const Budget& budget, SleepFn inner) {
    // `budget` is held by reference, so it must outlive the returned function.
    return [&budget, inner = std::move(inner)](int milliseconds) {
        // For example, a request for 500 ms with 120 ms left pauses for 120 ms; with nothing left,
        // `inner` is not called.
        const auto left = static_cast<int>(std::max<long long>(budget.Left().count(), 0));
        const int pause = std::min(milliseconds, left);
        if (pause > 0) {
            inner(pause);
        }
    };
}

}  // namespace vantoro
