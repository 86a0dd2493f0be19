/*
 * Gives the Windows settings path and the UDP exchange. SettingsPath finds the module that holds
 * its own code and puts wakeproxy.conf in that module's folder. ExchangeDatagram starts Winsock
 * for the length of one call, sends over a connected socket and polls against one deadline,
 * handing each datagram to the caller's predicate until one is taken, time runs out or a call
 * fails.
 */
#include <winsock2.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/win32/unique_handle.h"
#include "controller/proxy/transport.h"

namespace vantoro::proxy {

namespace {

// Pairs WSAStartup with WSACleanup for one scope; cleanup runs only after a successful startup,
// and copying is deleted so it cannot run twice.
class WinsockSession {
  public:
    WinsockSession() {
        WSADATA data{};
        ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    ~WinsockSession() {
        if (ok_) WSACleanup();
    }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

}  // namespace

// The folder of this DLL, not of the application that loaded it nor the current one.
std::filesystem::path SettingsPath() {
    HMODULE self = nullptr;
    // FROM_ADDRESS with this function's own address names the module that contains it;
    // UNCHANGED_REFCOUNT leaves its count alone, so no FreeLibrary is owed. On failure the bare
    // name is left relative to the current folder.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&SettingsPath), &self)) {
        return L"wakeproxy.conf";
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return L"wakeproxy.conf";
        // A full buffer means the name was cut: a 260-character buffer that comes back with 260 is
        // doubled to 520 and read again.
        if (length < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path() /
                   L"wakeproxy.conf";
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool ExchangeDatagram(const Ipv4Endpoint& to, std::span<const std::uint8_t> request, int timeoutMs,
                      const std::function<bool(std::span<const std::uint8_t>)>& accept) {
    // Declared before the socket, so the socket is closed before WSACleanup runs.
    const WinsockSession session;
    if (!session.ok()) return false;
    const UniqueSocket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(to.port);
    std::copy(to.address.begin(), to.address.end(),
              reinterpret_cast<std::uint8_t*>(&peer.sin_addr));
    // A connected socket only hands back datagrams from the proxy's own address and port.
    if (!socket ||
        connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 ||
        send(socket.get(), reinterpret_cast<const char*>(request.data()),
             static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD entry{};
        entry.fd = socket.get();
        entry.events = POLLRDNORM;
        if (WSAPoll(&entry, 1, static_cast<INT>(left.count())) <= 0) return false;
        // A datagram larger than the buffer makes recv fail with WSAEMSGSIZE, which ends the
        // exchange like any other error.
        const int got = recv(socket.get(), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(buffer.size()), 0);
        // WSAECONNRESET: nothing listens there; waiting longer will not change that.
        if (got < 0) return false;
        if (accept(std::span(buffer.data(), static_cast<std::size_t>(got)))) return true;
    }
}

}  // namespace vantoro::proxy
