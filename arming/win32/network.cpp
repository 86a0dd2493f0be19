// UDP socket and host look-up over Windows Sockets (started by the application).
#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <memory>
#include <vector>

#include "arming/arm_and_suspend.h"
#include "base/win32/unique_handle.h"

namespace vantoro {
namespace {

// Opens an IPv4 datagram socket when it is constructed; UniqueSocket owns that socket and closes
// it together with the object.
class WinsockUdpSocket final : public UdpSocket {
  public:
    WinsockUdpSocket() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {}

    bool Bind(const EndpointRecord& local, std::uint32_t& lastError,
              std::uint32_t& socketError) override {
        sockaddr_in address{};
        // The assertion ties EndpointRecord to the exact size of sockaddr_in, so the record's
        // bytes are taken as the address unchanged, byte order included.
        static_assert(sizeof address == sizeof local);
        std::memcpy(&address, &local, sizeof address);
        // An invalid socket fails here too, with the reason Winsock gives.
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address),
                   static_cast<int>(sizeof address)) == SOCKET_ERROR) {
            // Both codes are read straight after the failed bind, before any other call can change
            // them.
            lastError = static_cast<std::uint32_t>(::GetLastError());
            socketError = static_cast<std::uint32_t>(::WSAGetLastError());
            return false;
        }
        return true;
    }

    void SetReceiveTimeout(int milliseconds) override {
        const DWORD timeout = static_cast<DWORD>(milliseconds);
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO,
                     reinterpret_cast<const char*>(&timeout), static_cast<int>(sizeof timeout));
    }

  private:
    UniqueSocket socket_;
};

class WinsockNetwork final : public Network {
  public:
    std::unique_ptr<UdpSocket> OpenUdpSocket() override {
        return std::make_unique<WinsockUdpSocket>();
    }

    // Only an AF_INET result whose address length equals sizeof(Ipv4Address) is accepted. Each
    // entry of the null-terminated list then holds one such address, and the list goes to
    // LastAddressOfHostList.
    std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) override {
        const hostent* entry = ::gethostbyname(host.c_str());
        if (entry == nullptr || entry->h_addrtype != AF_INET ||
            entry->h_length != static_cast<short>(sizeof(Ipv4Address)) ||
            entry->h_addr_list == nullptr) {
            return std::nullopt;
        }
        return LastAddressOfHostList(entry->h_addr_list);
    }
};

}  // namespace

// A function-local static, made on the first call and shared by every caller after that.
Network& SystemNetwork() {
    static WinsockNetwork network;
    return network;
}

}  // namespace vantoro
