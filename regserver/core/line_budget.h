// Events anyone can cause by the hundred (failed TLS handshakes, wrong tokens, wakes of
// machines that are not registered) are written one by one only so many per window; the
// rest are counted, and their number is written when the next window opens.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "regserver/core/log.h"

namespace vantoro::regserver {

class LineBudget {
  public:
    LineBudget(int perWindow, std::chrono::milliseconds window);
    // true when this event may be written; any thread. `leftOut` gets how many were held
    // back in the window that has just closed (0 unless one closed with this event).
    bool Take(long& leftOut);

  private:
    const int perWindow_;
    const std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};
    int taken_ = 0;
    long heldBack_ = 0;
};

// Lines of one kind written through a budget; "<count> <leftOutText>" stands for the ones
// held back in a window, written when the next one opens.
class BudgetedLog {
  public:
    BudgetedLog(Log& log, int perWindow, std::chrono::milliseconds window, std::string leftOutText);
    // Any thread.
    void Write(const std::string& line);

  private:
    Log& log_;
    LineBudget budget_;
    const std::string leftOutText_;
};

}  // namespace vantoro::regserver
