// vantoro-wakeproxy: holds the keep-alive path to the registration server for each
// armed computer on its LAN and wakes the computer with a magic packet when the server
// sends its wake pattern.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/proxy/wire.h"
#include "base/wake_protocol.h"
#include "wakeproxy/key_file.h"

namespace vantoro::proxy {

struct DaemonOptions {
    Ipv4Endpoint listen{{0, 0, 0, 0}, wake::kProxyPort};
    // One key per computer; a message is the computer's whose key opens it.
    std::vector<NamedKey> keys;
    // Armings and recent nonces are kept in this folder across restarts; empty: nowhere.
    std::string stateDir;
    // Log lines go to this file (reopened on SIGHUP) instead of the given stream.
    std::string logFile;
    std::string lanInterface;  // empty: the limited broadcast, no interface binding
    std::chrono::milliseconds keepAliveInterval{20000};
    // Where the magic packet goes: the LAN interface's broadcast address unless set.
    std::optional<std::array<std::uint8_t, 4>> wakeAddress;
    std::uint16_t wakePort = 9;
    // Each arming holds a socket; a LAN has far fewer computers than this.
    std::size_t maxArmings = 256;
};

// Runs until SIGTERM or SIGINT; SIGHUP reopens the log file. The result is the process's exit
// status; `log` gets a line per event and never a pattern or the key.
int RunWakeProxy(const DaemonOptions& options, std::ostream& log);

}  // namespace vantoro::proxy
