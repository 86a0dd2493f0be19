/*
 * A fixed-window counter behind a mutex. Take lets up to perWindow events through per window and
 * counts the rest, and BudgetedLog writes that count before the line that opens the next window.
 */
#include "regserver/core/line_budget.h"

namespace vantoro::regserver {

LineBudget::LineBudget(int perWindow, std::chrono::milliseconds window)
    : perWindow_(perWindow), window_(window) {}

bool LineBudget::Take(long& leftOut) {
    const std::lock_guard lock(mutex_);
    leftOut = 0;
    const auto now = std::chrono::steady_clock::now();
    // windowStart_ starts at the clock's epoch, so the first call opens a window; windows open
    // only on a call, so a count is reported when the next event comes.
    if (now - windowStart_ >= window_) {
        leftOut = heldBack_;
        windowStart_ = now;
        taken_ = 0;
        heldBack_ = 0;
    }
    // With perWindow at 0 or below, every event is held back.
    if (taken_ >= perWindow_) {
        ++heldBack_;
        return false;
    }
    ++taken_;
    return true;
}

BudgetedLog::BudgetedLog(Log& log, int perWindow, std::chrono::milliseconds window,
                         std::string leftOutText)
    : log_(log), budget_(perWindow, window), leftOutText_(std::move(leftOutText)) {}

void BudgetedLog::Write(const std::string& line) {
    long leftOut = 0;
    const bool write = budget_.Take(leftOut);
    // The count comes before the event's own line, so the log keeps the order events happened.
    if (leftOut > 0) {
        log_.Write(std::to_string(leftOut) + " " + leftOutText_);
    }
    if (write) {
        log_.Write(line);
    }
}

}  // namespace vantoro::regserver
