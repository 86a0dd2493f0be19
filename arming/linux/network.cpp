// UDP socket and host look-up over the BSD socket calls.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "arming/arm_and_suspend.h"

namespace vantoro {
namespace {

// Owns one socket descriptor.
class PosixUdpSocket final : public UdpSocket {
  public:
    PosixUdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), openError_(errno) {}
    ~PosixUdpSocket() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PosixUdpSocket(const PosixUdpSocket&) = delete;
    PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

    bool Bind(const EndpointRecord& local, std::uint32_t& lastError,
              std::uint32_t& socketError) override {
        if (fd_ < 0) {
            // An unopened socket fails the bind with the reason it could not be opened.
            lastError = socketError = static_cast<std::uint32_t>(openError_);
            return false;
        }
        sockaddr_in address{};
        static_assert(sizeof address == sizeof local);
        std::memcpy(&address, &local, sizeof address);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            lastError = socketError = static_cast<std::uint32_t>(errno);
            return false;
        }
        return true;
    }

    void SetReceiveTimeout(int milliseconds) override {
        timeval timeout{};
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

  private:
    int fd_;
    int openError_;
};

// Owns one getaddrinfo list.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

class PosixNetwork final : public Network {
  public:
    std::unique_ptr<UdpSocket> OpenUdpSocket() override {
        return std::make_unique<PosixUdpSocket>();
    }

    std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) override {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;  // one entry per address, as a host's list has
        addrinfo* raw = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) {
            return std::nullopt;
        }
        const AddrInfoList list(raw);
        std::vector<Ipv4Address> addresses;
        for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
                continue;
            }
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            Ipv4Address bytes{};
            std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
            addresses.push_back(bytes);
        }
        return LastAddressOf(addresses);
    }
};

}  // namespace

Network& SystemNetwork() {
    static PosixNetwork network;
    return network;
}

}  // namespace vantoro
