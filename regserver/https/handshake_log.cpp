#include "regserver/https/handshake_log.h"

namespace vantoro::regserver {

HandshakeLog::HandshakeLog(Log& log, int perWindow, std::chrono::milliseconds window)
    : log_(log, perWindow, window, "more failed TLS handshakes were not logged") {}

void HandshakeLog::Failed(const std::string& peer, const std::string& why) {
    log_.Write(peer + " " + why);
}

}  // namespace vantoro::regserver
