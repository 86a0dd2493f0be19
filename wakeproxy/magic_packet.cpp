/*
 * Builds the magic packet and sends it to the sleeping computer's LAN. SendMagicPacket picks the
 * target address from the route, using BroadcastOf for a named interface, then opens a UDP
 * broadcast socket, tries to bind it to that interface and sends three times. LanInterfaceProblem
 * uses the same BroadcastOf, so an interface it accepts yields a broadcast address at send time
 * unless its address has changed since.
 */
#include "wakeproxy/magic_packet.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <memory>

namespace vantoro::proxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// The IPv4 broadcast address of `name`: its address with every host bit set. Taken from
// the address and netmask, never from the interface's broadcast field, which an address
// added without "brd" leaves holding the address itself.
std::optional<asio::ip::address_v4> BroadcastOf(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only IPv4 entries with a netmask on the named interface count; with several addresses
        // the first one listed wins.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_netmask == nullptr || name != entry->ifa_name) {
            continue;
        }
        sockaddr_in address{};
        sockaddr_in netmask{};
        // Copied out as sockaddr_in, then turned to host order for BroadcastFrom.
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        std::memcpy(&netmask, entry->ifa_netmask, sizeof(netmask));
        return asio::ip::address_v4(
            BroadcastFrom(ntohl(address.sin_addr.s_addr), ntohl(netmask.sin_addr.s_addr)));
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t BroadcastFrom(std::uint32_t address, std::uint32_t netmask) {
    // A /31 or /32 has no broadcast address of its own.
    if (netmask >= 0xFFFFFFFEu) return 0xFFFFFFFFu;
    return address | ~netmask;
}

std::optional<std::string> LanInterfaceProblem(const std::string& name) {
    if (name.empty()) {
        return "no LAN interface named";
    }
    if (if_nametoindex(name.c_str()) == 0) {
        return "there is no interface " + name;
    }
    if (!BroadcastOf(name)) {
        return "the interface " + name + " has no IPv4 address";
    }
    return std::nullopt;
}

std::array<std::uint8_t, 102> MagicPacket(const Mac& mac) {
    std::array<std::uint8_t, 102> packet{};
    std::fill_n(packet.begin(), 6, 0xFF);
    // The copy for repeat i starts at byte 6 + 6i; the last, i = 15, fills bytes 96 to 101.
    for (std::size_t i = 0; i < 16; ++i) {
        std::copy(mac.begin(), mac.end(), packet.begin() + 6 + static_cast<std::ptrdiff_t>(6 * i));
    }
    return packet;
}

void SendMagicPacket(asio::io_context& io, const WakeRoute& route, const Mac& mac, Logger& log,
                     const std::function<void()>& sent) {
    asio::ip::address_v4 target = asio::ip::address_v4::broadcast();
    if (route.wakeAddress) {
        target = asio::ip::address_v4(*route.wakeAddress);
    } else if (!route.lanInterface.empty()) {
        const auto broadcast = BroadcastOf(route.lanInterface);
        if (!broadcast) {
            log("no IPv4 address on " + route.lanInterface + " now; using 255.255.255.255");
        }
        target = broadcast.value_or(target);
    }
    udp::socket socket(io);
    boost::system::error_code error;
    // Every socket call takes an error_code and so never throws; after the first failure the later
    // steps are skipped.
    socket.open(udp::v4(), error);
    if (!error) socket.set_option(asio::socket_base::broadcast(true), error);
    if (!error && !route.lanInterface.empty()) {
        // Needs CAP_NET_RAW; without it the broadcast address alone picks the LAN.
        if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE,
                       route.lanInterface.c_str(),
                       static_cast<socklen_t>(route.lanInterface.size())) != 0) {
            // A failed bind only logs: `error` stays clear, so sending goes on.
            log("cannot bind the magic packet to " + route.lanInterface +
                " (needs CAP_NET_RAW); sending by address");
        }
    }
    const auto packet = MagicPacket(mac);
    int count = 0;
    // Stops at the first failed send; `count` is the number of sends that went out, from 0 to 3.
    for (int i = 0; i < 3 && !error; ++i) {
        socket.send_to(asio::buffer(packet), udp::endpoint(target, route.wakePort), 0, error);
        if (!error) ++count;
    }
    // `sent` runs whether or not a send failed, and the summary line with its count is written
    // even after a failure.
    if (sent) sent();
    if (error) {
        log("magic packet for " + ToText(mac) + " failed: " + error.message());
    }
    log("magic packet for " + ToText(mac) + " sent " + std::to_string(count) + " times to " +
        target.to_string() + ":" + std::to_string(route.wakePort));
}

}  // namespace vantoro::proxy
