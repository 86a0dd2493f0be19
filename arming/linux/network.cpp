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
#include "base/linux/unique_fd.h"

namespace vantoro {
namespace {

class PosixUdpSocket final : public UdpSocket {
  public:
    PosixUdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), openError_(errno) {}

    bool Bind(const EndpointRecord& local, std::uint32_t& lastError,
              std::uint32_t& socketError) override {
        if (!fd_) {
            // An unopened socket fails the bind with the reason it could not be opened.
            lastError = socketError = static_cast<std::uint32_t>(openError_);
            return false;
        }
        sockaddr_in address{};
        static_assert(sizeof address == sizeof local);
        std::memcpy(&address, &local, sizeof address);
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            lastError = socketError = static_cast<std::uint32_t>(errno);
            return false;
        }
        return true;
    }

    void SetReceiveTimeout(int milliseconds) override {
        timeval timeout{};
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

  private:
    UniqueFd fd_;
    int openError_;
};

class PosixNetwork final : public Network {
  public:
    std::unique_ptr<UdpSocket> OpenUdpSocket() override {
        return std::make_unique<PosixUdpSocket>();
    }

    std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) override {
        // The host's own list in the resolver's order, as gethostbyname gives it
        // (getaddrinfo would re-sort it); the buffer grows until the list fits.
        hostent entry{};
        hostent* found = nullptr;
        int error = 0;
        std::vector<char> buffer(1024);
        while (::gethostbyname_r(host.c_str(), &entry, buffer.data(), buffer.size(), &found,
                                 &error) == ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (found == nullptr || found->h_addrtype != AF_INET ||
            found->h_length != static_cast<int>(sizeof(Ipv4Address)) ||
            found->h_addr_list == nullptr) {
            return std::nullopt;
        }
        return LastAddressOfHostList(found->h_addr_list);
    }
};

}  // namespace

Network& SystemNetwork() {
    static PosixNetwork network;
    return network;
}

}  // namespace vantoro
