// Loopback helpers for the tests of the proxy controller library and the wake proxy: a
// UDP socket that sends and receives on 127.0.0.0/8, and a temporary folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/linux/unique_fd.h"
#include "base/proxy/wire.h"

namespace vantoro::test {

// A folder of its own under the system's temporary folder, removed with everything in it.
struct TempDir {
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vantoro-proxy-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The key the library's settings and the proxy's key file share in these tests.
inline constexpr const char* kKeyHex =
    "4f1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f1";
inline proxy::Key TheKey() {
    std::string error;
    return *proxy::ParseSettings(std::string("key = ") + kKeyHex, error)->key;
}

// A UDP socket on a loopback address, 127.0.0.1 unless told, with an ephemeral port unless told.
class Peer {
  public:
    explicit Peer(std::array<std::uint8_t, 4> address = {127, 0, 0, 1}, std::uint16_t port = 0)
        : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        std::memcpy(&local.sin_addr, address.data(), address.size());
        local.sin_port = htons(port);
        bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t size = sizeof(local);
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    std::uint16_t Port() const { return port_; }

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::uint16_t fromPort = 0;
    };
    std::optional<Datagram> Receive(std::chrono::milliseconds wait) {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        Datagram datagram;
        datagram.bytes.resize(2048);
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const ssize_t got = recvfrom(fd_.get(), datagram.bytes.data(), datagram.bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 0) return std::nullopt;
        datagram.bytes.resize(static_cast<std::size_t>(got));
        datagram.fromPort = ntohs(from.sin_port);
        return datagram;
    }
    void Drain() {
        while (Receive(std::chrono::milliseconds(0))) {
        }
    }
    void SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
    }

  private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace vantoro::test
