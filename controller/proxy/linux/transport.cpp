/*
 * Gives the Linux settings path and one UDP exchange: a connected datagram socket sends the
 * request once, then polls against a single deadline, handing each received datagram to the
 * caller's predicate until it takes one, the time runs out or a call fails.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "base/linux/unique_fd.h"
#include "controller/proxy/transport.h"

namespace vantoro::proxy {

namespace {

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::copy(endpoint.address.begin(), endpoint.address.end(),
              reinterpret_cast<std::uint8_t*>(&address.sin_addr));
    return address;
}

}  // namespace

// With VANTORO_SYSROOT unset the prefix is empty and the result is /etc/vantoro/wakeproxy.conf;
// concat, unlike operator/, keeps the prefix in front of the absolute tail, so "/tmp/r" gives
// /tmp/r/etc/vantoro/wakeproxy.conf.
std::filesystem::path SettingsPath() {
    const char* sysroot = std::getenv("VANTORO_SYSROOT");
    return std::filesystem::path(sysroot != nullptr ? sysroot : "")
        .concat("/etc/vantoro/wakeproxy.conf");
}

bool ExchangeDatagram(const Ipv4Endpoint& to, std::span<const std::uint8_t> request, int timeoutMs,
                      const std::function<bool(std::span<const std::uint8_t>)>& accept) {
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in peer = ToSockaddr(to);
    // A connected socket only hands back datagrams from the proxy's own address and port.
    if (socket.get() < 0 ||
        connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 ||
        send(socket.get(), request.data(), request.size(), 0) !=
            static_cast<ssize_t>(request.size())) {
        return false;
    }
    // The deadline is fixed once, so datagrams that accept turns down do not extend the wait; a
    // timeoutMs of zero or less returns false without waiting for a reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
        // Truncated to whole milliseconds, so less than one millisecond left counts as none and
        // ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{socket.get(), POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t got = recv(socket.get(), buffer.data(), buffer.size(), 0);
        // ECONNREFUSED: nothing listens there; waiting longer will not change that.
        if (got < 0) {
            return false;
        }
        if (accept(std::span(buffer.data(), static_cast<std::size_t>(got)))) {
            return true;
        }
    }
}

}  // namespace vantoro::proxy
