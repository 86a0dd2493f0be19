// wakeproxy-flood: vantoro-wakeproxy under a flood of forged datagrams on loopback, from
// many 127.0.0.0/8 sources, while a real wake happens; the same wake on a quiet proxy for
// comparison. Prints the flood's rate, the datagrams the kernel dropped, the log's growth
// and the wake's latency (wake pattern sent to magic packet received). Bounded: each
// flood lasts --seconds (at most 30), each wake is given 5 s.
//   wakeproxy-flood --wakeproxy build/linux/bin/vantoro-wakeproxy [--seconds 3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/linux/unique_fd.h"
#include "base/proxy/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantoro::UniqueFd;
using namespace vantoro::proxy;
using Clock = std::chrono::steady_clock;

// `address` is in host byte order, and port 0 lets the kernel pick a free port. A failed bind
// yields an empty UniqueFd.
UniqueFd Bound(std::uint32_t address, std::uint16_t port = 0) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return UniqueFd();
    return fd;
}

// Reads back the port the kernel actually bound, which is how sockets bound with port 0 learn
// their number.
std::uint16_t PortOf(const UniqueFd& fd) {
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// Always sends to 127.0.0.1. The source is whatever `fd` is bound to, which is what lets the flood
// forge many sources.
void SendTo(const UniqueFd& fd, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// One datagram within `wait`, and the port it came from.
std::optional<std::pair<std::vector<std::uint8_t>, std::uint16_t>> Receive(
    const UniqueFd& fd, std::chrono::milliseconds wait) {
    // poll returns 1 only when the socket is readable; a timeout or an error gives nullopt. A zero
    // wait makes this a non-blocking check.
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buffer(2048);
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    const ssize_t n = recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return std::make_pair(buffer, ntohs(from.sin_port));
}

// Discards every datagram already queued and returns as soon as none is waiting.
void Drain(const UniqueFd& fd) {
    while (Receive(fd, 0ms)) {
    }
}

// UDP receive-buffer overflows on this machine, from /proc/net/snmp.
long long ReceiveBufferErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    // The file holds pairs of lines, field names and then their values, each starting with the
    // protocol name. The two are walked token by token in step, so "RcvbufErrors" lines up with
    // its count. The result is -1 when there is no such Udp field.
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number) {
            if (name == "RcvbufErrors") return std::stoll(number);
        }
    }
    return -1;
}

// A missing file counts as 0 bytes, so the log's growth can be measured before the log exists.
std::uintmax_t SizeOf(const fs::path& path) {
    std::error_code ignored;
    const auto size = fs::file_size(path, ignored);
    return ignored ? 0 : size;
}

// Gives an empty string when the file cannot be opened, e.g. before the proxy has created its log.
std::string ReadAll(const fs::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// One round's measurement: whether the wake arrived and how fast, plus, for the flooded round, the
// forged datagrams sent, the flood's length, the kernel's drops and the bytes the log gained.
struct Round {
    bool woken = false;
    double latencyMs = 0;
    std::uint64_t sent = 0;
    double seconds = 0;
    long long dropped = 0;
    std::uintmax_t logGrowth = 0;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vantoro-wakeproxy under a flood of forged datagrams while a wake happens"};
    std::string program;
    double seconds = 3;
    int sources = 256;
    app.add_option("--wakeproxy", program, "the vantoro-wakeproxy program")->required();
    app.add_option("--seconds", seconds, "length of the flood")->check(CLI::Range(0.5, 30.0));
    app.add_option("--sources", sources, "forging source addresses in 127.0.0.0/8")
        ->check(CLI::Range(1, 4096));
    CLI11_PARSE(app, argc, argv);

    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "wakeproxy-flood-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    Key key{};
    // A fixed key. The proxy reads it from the key file, and this program seals its arming with
    // the same bytes.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    {
        std::ofstream(dir / "wakeproxy.key") << "key = " << ToHex(key) << "\n";
        chmod((dir / "wakeproxy.key").c_str(), 0600);
    }
    // `magic` receives the magic packets; `server` plays the remote server that gets keep-alives
    // and later sends the wake pattern.
    const UniqueFd magic = Bound(INADDR_LOOPBACK);
    const UniqueFd server = Bound(INADDR_LOOPBACK);
    std::uint16_t proxyPort = 0;
    {
        // A throwaway socket finds a free loopback port and closes at the end of this block, so
        // the proxy can bind that port with --listen.
        const UniqueFd probe = Bound(INADDR_LOOPBACK);
        proxyPort = PortOf(probe);
    }
    const fs::path log = dir / "wakeproxy.log";
    std::vector<std::string> args{program,
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(proxyPort),
                                  "--key-file",
                                  (dir / "wakeproxy.key").string(),
                                  "--wake-address",
                                  "127.0.0.1",
                                  "--wake-port",
                                  std::to_string(PortOf(magic)),
                                  "--state-dir",
                                  (dir / "state").string(),
                                  "--log-file",
                                  log.string(),
                                  "--keepalive-interval",
                                  "1"};
    // The child becomes the proxy; 127 is the usual exit status when the program cannot be
    // executed.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv2;
        for (auto& a : args) argv2.push_back(a.data());
        argv2.push_back(nullptr);
        execv(argv2[0], argv2.data());
        _exit(127);
    }
    // Polls the log every 20 ms, for up to 5 s, until the proxy reports it is listening.
    const auto started = Clock::now();
    while (ReadAll(log).find("listening on") == std::string::npos && Clock::now() - started < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    int status = 1;
    std::vector<Round> rounds;
    if (ReadAll(log).find("listening on") == std::string::npos) {
        std::cerr << "the proxy did not start:\n" << ReadAll(log);
    } else {
        for (const bool flooded : {false, true}) {
            Round round;
            // Arm a computer of its own for this round.
            ArmRequest request;
            // The last MAC byte and the wake pattern ('Q' quiet, 'F' flooded) differ per round, so
            // each round arms a separate computer.
            request.mac = {0x02, 0, 0x5e, 0, 0, static_cast<std::uint8_t>(flooded ? 2 : 1)};
            request.server = {{127, 0, 0, 1}, PortOf(server)};
            // The proxy's keep-alives to `server` carry this blob, which is how they are
            // recognised below.
            request.blob.assign(24, 'k');
            request.wake.fill(flooded ? 'F' : 'Q');
            Message message;
            message.type = MessageType::Arm;
            message.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            message.body = EncodeArm(request);
            const UniqueFd computer = Bound(INADDR_LOOPBACK);
            SendTo(computer, proxyPort, SealMessage(key, message)->datagram);
            // Only the arrival of a reply within 2 s is checked, not its content.
            if (!Receive(computer, 2000ms)) {
                std::cerr << "no answer to the arming\n";
                break;
            }
            std::optional<std::uint16_t> from;
            // Up to 20 waits of 500 ms each. With a 1 s keep-alive interval, the proxy's source
            // port usually turns up within the first few.
            for (int i = 0; i < 20 && !from; ++i) {
                const auto keepAlive = Receive(server, 500ms);
                if (keepAlive && keepAlive->first == request.blob) from = keepAlive->second;
            }
            if (!from) {
                std::cerr << "no keep-alive\n";
                break;
            }
            // Empties the magic socket, so a packet left from the earlier round cannot count as
            // this round's wake.
            Drain(magic);

            std::atomic<bool> stop{false};
            std::atomic<std::uint64_t> sent{0};
            std::thread flood;
            // The counter and the log size are sampled before the flood, so only this round's
            // change is reported.
            const long long dropsBefore = ReceiveBufferErrors();
            const std::uintmax_t logBefore = SizeOf(log);
            const auto floodStart = Clock::now();
            if (flooded) {
                flood = std::thread([&] {
                    std::vector<UniqueFd> forgers;
                    for (int i = 0; i < sources; ++i) {
                        // 127.1.0.1 onwards, never .0 or .255 in the last byte.
                        const auto n = static_cast<std::uint32_t>(i);
                        forgers.push_back(
                            Bound((127u << 24) | (1u << 16) | ((n / 254) << 8) | (n % 254 + 1)));
                    }
                    // Each datagram is 64 bytes beginning with 'V'. One of bytes 1 to 60 changes
                    // on every send, so consecutive datagrams differ.
                    std::vector<std::uint8_t> junk(64, 0);
                    junk[0] = 'V';
                    const auto end = floodStart + std::chrono::duration<double>(seconds);
                    std::uint64_t n = 0;
                    // Stops at the deadline, on `stop`, or after 50 million datagrams, using the
                    // forgers round-robin.
                    while (!stop && Clock::now() < end && n < 50'000'000) {
                        junk[1 + n % 60] = static_cast<std::uint8_t>(n);
                        SendTo(forgers[n % forgers.size()], proxyPort, junk);
                        ++n;
                    }
                    sent = n;
                });
                // The wake in the thick of it.
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
            }
            const std::vector<std::uint8_t> wake(request.wake.begin(), request.wake.end());
            const auto wakeSent = Clock::now();
            // Sent from `server` to the proxy's keep-alive source port, as a real server would
            // answer on the keep-alive path.
            SendTo(server, *from, wake);
            const auto packet = Receive(magic, 5000ms);
            // Only a 102-byte datagram counts, the size of a magic packet (six 0xFF bytes and
            // sixteen copies of the MAC). The latency includes any waiting, up to the 5 s limit.
            round.woken = packet.has_value() && packet->first.size() == 102;
            round.latencyMs =
                std::chrono::duration<double, std::milli>(Clock::now() - wakeSent).count();
            if (flood.joinable()) flood.join();
            // In the flooded round this covers the whole flood up to the thread's end, and it is
            // the divisor of the send rate.
            round.seconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
            round.sent = sent;
            // The counter covers the whole machine, so drops of any other UDP traffic during the
            // round are counted too.
            round.dropped = ReceiveBufferErrors() - dropsBefore;
            round.logGrowth = SizeOf(log) - logBefore;
            rounds.push_back(round);
        }
        // Success needs both rounds and both wakes; a break above leaves fewer rounds and status
        // 1.
        status = rounds.size() == 2 && rounds[0].woken && rounds[1].woken ? 0 : 1;
    }
    // The proxy is stopped and reaped whether or not it started.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        if (i == 0) {
            std::printf("quiet:   wake %s, latency %.2f ms\n", r.woken ? "delivered" : "LOST",
                        r.latencyMs);
            continue;
        }
        // The proxy's refusals are estimated as sent minus kernel drops, per second. For example,
        // 3,000,000 sent and 500,000 dropped over 3 s gives about 833,333/s.
        const double rate = static_cast<double>(r.sent) / r.seconds;
        std::printf(
            "flooded: wake %s, latency %.2f ms; %llu forged datagrams from %d sources in "
            "%.2f s (%.0f/s sent, %lld dropped by the kernel, about %.0f/s refused by the "
            "proxy); log grew %ju bytes\n",
            r.woken ? "delivered" : "LOST", r.latencyMs, static_cast<unsigned long long>(r.sent),
            sources, r.seconds, rate, r.dropped,
            (static_cast<double>(r.sent) - static_cast<double>(r.dropped)) / r.seconds,
            r.logGrowth);
    }
    std::error_code ignored;
    // Removes the key, the log and the proxy's state directory.
    fs::remove_all(dir, ignored);
    return status;
}
