// The wake itself: the standard magic packet, sent to the LAN the sleeping computer is on.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/proxy/wire.h"
#include "wakeproxy/log.h"

namespace vantoro::proxy {

// Six 0xFF bytes, then the hardware address sixteen times.
std::array<std::uint8_t, 102> MagicPacket(const Mac& mac);

// Where the magic packet goes: `wakeAddress` when set, else the broadcast address of
// `lanInterface`, else the limited broadcast; out of `lanInterface` when it is named and
// the process may bind to it.
struct WakeRoute {
    std::string lanInterface;
    std::optional<std::array<std::uint8_t, 4>> wakeAddress;
    std::uint16_t wakePort = 9;
};

// Sends the packet three times; what happened goes to `log`.
void SendMagicPacket(boost::asio::io_context& io, const WakeRoute& route, const Mac& mac,
                     Logger& log);

}  // namespace vantoro::proxy
