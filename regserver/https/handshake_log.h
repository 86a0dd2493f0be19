// Failed TLS handshakes come by the hundred in an attack: only so many are logged per
// window, the rest counted and their number logged when the next window opens.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "regserver/core/log.h"

namespace vantoro::regserver {

class HandshakeLog {
  public:
    HandshakeLog(Log& log, int perWindow, std::chrono::milliseconds window);
    // Logs "<peer> <why>" if this window still has room; any thread.
    void Failed(const std::string& peer, const std::string& why);

  private:
    Log& log_;
    const int perWindow_;
    const std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};
    int logged_ = 0;
    long suppressed_ = 0;
};

}  // namespace vantoro::regserver
