// Failed TLS handshakes come by the hundred in an attack: only so many are logged per
// window, the rest counted and their number logged when the next window opens.
#pragma once

#include <chrono>
#include <string>

#include "regserver/core/line_budget.h"
#include "regserver/core/log.h"

namespace vantoro::regserver {

class HandshakeLog {
  public:
    HandshakeLog(Log& log, int perWindow, std::chrono::milliseconds window);
    // Logs "<peer> <why>" if this window still has room; any thread.
    void Failed(const std::string& peer, const std::string& why);

  private:
    BudgetedLog log_;
};

}  // namespace vantoro::regserver
