// The proxy VantoroDLL.dll, run under Wine, against the real vantoro-wakeproxy on
// loopback: this program loads the DLL as the application does, arms the daemon with
// real records, plays the registration server itself, and catches the magic packet.
// Usage: dll_against_daemon DLL_PATH MAGIC_PORT (its wakeproxy.conf beside the DLL).
// Exit 0 when every step held; each step is printed.
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "arming/records.h"
#include "base/win32/unique_handle.h"
#include "controller/controller.h"

namespace {

using namespace vantoro;

// Counted by Check so main runs every step and exits 1 at the end instead of stopping at the first
// failure.
int failures = 0;

void Check(bool held, const std::string& what) {
    // Flushed at once so each step's result is visible even if a later step hangs or the process
    // is killed.
    std::printf("%s: %s\n", held ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!held) ++failures;
}

class Udp {
  public:
    // Binds to loopback only; port 0 lets the system choose, and getsockname reads back the port
    // actually bound.
    explicit Udp(std::uint16_t port) : s_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(port);
        bind(s_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
        int size = sizeof(local);
        getsockname(s_.get(), reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    std::uint16_t Port() const { return port_; }
    // Waits up to ms milliseconds; a timeout or a receive error gives nullopt. The sender is
    // remembered for Reply.
    std::optional<std::vector<std::uint8_t>> Receive(int ms) {
        WSAPOLLFD entry{};
        entry.fd = s_.get();
        entry.events = POLLRDNORM;
        if (WSAPoll(&entry, 1, ms) <= 0) return std::nullopt;
        std::vector<std::uint8_t> bytes(2048);
        sockaddr_in from{};
        int size = sizeof(from);
        const int got =
            recvfrom(s_.get(), reinterpret_cast<char*>(bytes.data()),
                     static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(got));
        lastFrom_ = from;
        return bytes;
    }
    // Answers whoever sent the last datagram, so it must follow a successful Receive.
    void Reply(const std::vector<std::uint8_t>& bytes) {
        sendto(s_.get(), reinterpret_cast<const char*>(bytes.data()),
               static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&lastFrom_),
               sizeof(lastFrom_));
    }

  private:
    UniqueSocket s_;
    std::uint16_t port_ = 0;
    sockaddr_in lastFrom_{};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DLL_PATH MAGIC_PORT\n", argv[0]);
        return 2;
    }
    WSADATA data{};
    // Winsock must be started before the Udp sockets below are created.
    WSAStartup(MAKEWORD(2, 2), &data);
    std::string missing;
    const auto controller = LoadControllerFrom(argv[1], &missing);
    Check(missing.empty(), "the proxy DLL loads with its seven functions " + missing);
    // Without every function nothing else can be exercised, so the run stops here.
    if (!missing.empty()) return 1;

    const MacAddress mac{0x02, 0x42, 0xc6, 0x33, 0x64, 0x0c};
    Udp server(0);
    Udp magic(static_cast<std::uint16_t>(std::stoi(argv[2])));
    Check(controller->InitSp(mac) == 0, "VantoroInitSp answers 0: the daemon answered the hello");
    Check(controller->GetWakeupCode() == 0, "GetVantoroWakeupCode is 0 before the arming");
    ArmingRecords records;
    const std::string id = "wine-pc";
    BuildArmingRecords(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), true,
                       SystemRandom(), records);
    // The server endpoint is this program's own socket, so the daemon's keep-alives come here; the
    // client port is 18971.
    controller->KAP(MakeEndpoint({127, 0, 0, 1}, server.Port()),
                    MakeEndpoint({127, 0, 0, 1}, 18971), 0, 1, records.kapBuf, records.kapi);
    controller->AckPkt(records.wap);
    Check(controller->WP(records.winfo) == 0, "VantoroWP answers 0: the daemon took the arming");

    const std::vector<std::uint8_t> blob(records.kapBuf.begin(),
                                         records.kapBuf.begin() + records.kapi);
    // Waits up to 5 seconds for the first keep-alive, which must equal the first kapi bytes of
    // kapBuf.
    const auto keepAlive = server.Receive(5000);
    Check(keepAlive && *keepAlive == blob, "the daemon's keep-alive is the blob exactly");
    // Plays the registration server: first the acknowledgement's 16 bytes after its 4-byte header,
    // then the wake record's 16 bytes after its 2-byte length.
    server.Reply({records.wap.begin() + 4, records.wap.begin() + 20});
    server.Reply({records.winfo.begin() + 2, records.winfo.begin() + 18});

    // A magic packet is six 0xFF bytes then the MAC 16 times, 102 bytes in all.
    std::vector<std::uint8_t> expected(6, 0xFF);
    for (int i = 0; i < 16; ++i) expected.insert(expected.end(), mac.begin(), mac.end());
    int packets = 0;
    // Stops after three matching packets or at the first 2-second wait with nothing; non-matching
    // packets are skipped.
    while (const auto packet = magic.Receive(2000)) {
        if (*packet == expected) ++packets;
        if (packets == 3) break;
    }
    Check(packets == 3,
          "three magic packets for the computer's MAC (" + std::to_string(packets) + ")");
    Check(controller->GetWakeupCode() == 1, "GetVantoroWakeupCode is 1 after the wake");
    Check(controller->GetWakeupCode() == 0, "the arming ended after the wake was reported");
    WSACleanup();
    return failures == 0 ? 0 : 1;
}
