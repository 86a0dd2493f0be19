/*
 * Throttles logging of failed handshakes with a fixed window. The counters sit under one mutex,
 * and each new window first reports how many the old one dropped, then resets.
 */
#include "regserver/https/handshake_log.h"

namespace vantoro::regserver {

HandshakeLog::HandshakeLog(Log& log, int perWindow, std::chrono::milliseconds window)
    : log_(log), perWindow_(perWindow), window_(window) {}

void HandshakeLog::Failed(const std::string& peer, const std::string& why) {
    {
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart_ >= window_) {
            if (suppressed_ > 0) {
                log_.Write(std::to_string(suppressed_) +
                           " more failed TLS handshakes were not logged");
            }
            windowStart_ = now;
            logged_ = 0;
            suppressed_ = 0;
        }
        if (logged_ >= perWindow_) {
            ++suppressed_;
            return;
        }
        ++logged_;
    }
    // The write happens outside the lock, so a slow log does not hold up other threads' counting.
    log_.Write(peer + " " + why);
}

}  // namespace vantoro::regserver
