/*
 * Holds the dialog's armed mark as a listening Unix socket bound to a name in the abstract
 * namespace, and lets another process find the holder by connecting to it. Mark first drops any
 * socket it holds and then binds anew; the socket stays in held_ until Clear or destruction closes
 * it, and the kernel then frees the name. DialogArmedMarkHolder learns the holder's process id
 * through SO_PEERCRED.
 */
#include "arming/linux/armed_marker_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapter/linux/sysroot.h"

namespace vantoro {
namespace {

// The abstract address: a leading NUL, then the name, its length given explicitly.
std::optional<std::pair<sockaddr_un, socklen_t>> MarkAddress() {
    const std::string name = DialogArmedMarkName();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading NUL takes one byte of sun_path, so the name plus one must fit; the length
    // returned counts no trailing NUL, since every byte of an abstract name is part of it.
    if (name.size() + 1 > sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return std::make_pair(
        address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

}  // namespace

std::string DialogArmedMarkName() {
    return SystemPath("/run/vantoro/armed");
}

std::optional<pid_t> DialogArmedMarkHolder() {
    const auto address = MarkAddress();
    if (!address) {
        return std::nullopt;
    }
    // Non-blocking, so that connecting to a listener with a full queue fails at once with EAGAIN
    // instead of waiting.
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        return std::nullopt;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->first),
                  address->second) != 0) {
        // A full queue still means a listener holds the name.
        return errno == EAGAIN ? std::optional<pid_t>(0) : std::nullopt;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return 0;
    }
    return peer.pid;
}

void SocketArmedMarker::Mark(std::u16string_view, std::u16string_view) {
    // Releasing first lets a repeated Mark bind the name again instead of failing against its own
    // listener.
    held_.Reset();
    const auto address = MarkAddress();
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !socket ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) !=
            0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        // Another process holds the name: the agent leaves the sleep alone either way.
        std::fprintf(stderr, "armed mark: cannot hold it (%s)\n", std::strerror(errno));
        return;
    }
    held_ = std::move(socket);
}

ArmedMarker& SystemArmedMarker() {
    static SocketArmedMarker marker;
    return marker;
}

}  // namespace vantoro
