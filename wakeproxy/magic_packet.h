// The wake itself: the standard magic packet, sent to the LAN the sleeping computer is on.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/proxy/wire.h"
#include "wakeproxy/log.h"

namespace vantoro::proxy {

// Six 0xFF bytes, then the hardware address sixteen times.
std::array<std::uint8_t, 102> MagicPacket(const Mac& mac);

// Where the magic packet goes: `wakeAddress` when set, else the broadcast address of
// `lanInterface` (from its address and netmask), else the limited broadcast; out of `lanInterface`
// when it is named and the process may bind to it.
struct WakeRoute {
    std::string lanInterface;
    std::optional<std::array<std::uint8_t, 4>> wakeAddress;
    std::uint16_t wakePort = 9;
};

// The broadcast address of a subnet (host order): every host bit of `address` set; the
// limited broadcast for a /31 or /32.
std::uint32_t BroadcastFrom(std::uint32_t address, std::uint32_t netmask);

// Why `name` cannot carry the magic packets (no such interface, no IPv4 address on it);
// nullopt when it can.
std::optional<std::string> LanInterfaceProblem(const std::string& name);

// Sends the packet three times, then calls `sent` (the caller's own log line waits until
// the packet is out); what happened goes to `log`.
void SendMagicPacket(boost::asio::io_context& io, const WakeRoute& route, const Mac& mac,
                     Logger& log, const std::function<void()>& sent = {});

}  // namespace vantoro::proxy
