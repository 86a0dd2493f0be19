// keepalive-load: valid keep-alives against a running vantoro-regserver. Registers MACHINES
// machines over HTTPS (each with an acknowledgement pattern, each from its own loopback
// source), then sends their keep-alives over UDP as fast as sendmmsg goes for SECONDS,
// every machine from a socket of its own, and counts the acknowledgements that come back:
// each one is a valid keep-alive the server handled. The caller measures the server's CPU.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"

namespace {

using namespace vantoro::bench;
using vantoro::UniqueFd;
using Clock = std::chrono::steady_clock;

// Sixteen pattern characters, unique per machine: a base with i's digits at its end.
std::string Pattern(const char* base, std::size_t i) {
    // Overwrites the base's last characters with i's digits, keeping 16 characters: base
    // "Kq7Wm3Xp9Lr2Tn5V" with i = 42 gives "Kq7Wm3Xp9Lr2Tn42".
    std::string p = base;
    const std::string digits = std::to_string(i);
    std::copy(digits.begin(), digits.end(), p.end() - static_cast<long>(digits.size()));
    return p;
}

// Same layout as the fence bench: 0x52, the id's length byte, the id, 0x12 0x10, the pattern, then
// one zero byte if the total is odd.
std::string Blob(const std::string& id, const std::string& kap) {
    std::string blob = {'\x52', static_cast<char>(id.size())};
    blob += id;
    blob += {'\x12', '\x10'};
    blob += kap;
    if (blob.size() % 2 != 0) {
        blob += '\0';
    }
    return blob;
}

// fd is connected to the server's UDP port, blob is the keep-alive sent on it, and ack is the
// exact reply expected back.
struct Machine {
    UniqueFd fd;
    std::string blob;
    std::string ack;
};

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::uint16_t udpPort = 0;
    std::string caFile;
    int machineCount = 500;
    int seconds = 10;
    // Ids from two runs differ unless their pids agree modulo 100000.
    std::string prefix = "K" + std::to_string(::getpid() % 100000) + "-";
    CLI::App app{"Valid keep-alives against vantoro-regserver"};
    app.add_option("--port", port, "the server's HTTPS port on 127.0.0.1")->required();
    app.add_option("--udp-port", udpPort, "the server's rendezvous port on 127.0.0.1")->required();
    app.add_option("--ca", caFile, "CA file that signed the server's certificate")->required();
    app.add_option("--machines", machineCount, "machines registered and keeping alive")
        ->check(CLI::Range(1, 5000));
    app.add_option("--seconds", seconds, "how long the keep-alives go on")
        ->check(CLI::Range(1, 600));
    // CLI11_PARSE returns from main on bad options or --help.
    CLI11_PARSE(app, argc, argv);

    SslCtx ctx = MakeClientContext(caFile);
    if (!ctx) {
        std::fprintf(stderr, "keepalive-load: cannot load %s\n", caFile.c_str());
        return 2;
    }
    // Every machine's socket is added with its index in data.u32, so the receiver maps a ready
    // event straight back to machines[index].
    const UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    std::vector<Machine> machines;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(udpPort);
    for (int i = 0; i < machineCount; ++i) {
        const auto n = static_cast<std::size_t>(i);
        const std::string id = prefix + std::to_string(i);
        const std::string kap = Pattern("Kq7Wm3Xp9Lr2Tn5V", n);
        const std::string ack = Pattern("Ak2Pq5Qe8Ry1Us4I", n);
        const std::string form = "ID=" + id + "&KAP=" + kap +
                                 "&WKP=" + Pattern("Wd4Hs8Jf1Gb6Nc0M", n) + "&AKP=" + ack + "&OW=1";
        // Any failed registration stops the run with exit 1 before any keep-alive is sent.
        const Exchange ex = PostForm(ctx.get(), port, LoopbackSource(n), form, Budgets{});
        if (ex.outcome != Outcome::Answered || ex.body != "Success") {
            std::fprintf(stderr, "keepalive-load: registering %s: %s %d %s\n", id.c_str(),
                         OutcomeName(ex.outcome), ex.status, ex.body.c_str());
            return 1;
        }
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            std::perror("keepalive-load: socket");
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd.get(), &event);
        machines.push_back({std::move(fd), Blob(id, kap), ack});
    }

    // The caller starts its CPU count here: registering is not part of the figure.
    std::printf("registered %d machines; keep-alives start\n", machineCount);
    // Flushed so a caller reading a pipe sees this line before the load starts.
    std::fflush(stdout);
    // Two flags: the sender stops first, and the receiver keeps going 300 ms longer for late
    // acknowledgements.
    std::atomic<bool> stopSending = false;
    std::atomic<bool> stopReceiving = false;
    std::atomic<std::uint64_t> sent = 0;
    std::atomic<std::uint64_t> acknowledged = 0;
    std::atomic<std::uint64_t> other = 0;
    std::thread receiver([&] {
        std::vector<epoll_event> ready(64);
        char buffer[2048];
        while (!stopReceiving.load(std::memory_order_relaxed)) {
            // The 50 ms timeout lets an idle receiver recheck the stop flag. Each ready socket is
            // then read until recv fails on its empty non-blocking queue.
            const int n =
                ::epoll_wait(poller.get(), ready.data(), static_cast<int>(ready.size()), 50);
            for (int r = 0; r < n; ++r) {
                const Machine& m = machines[ready[static_cast<std::size_t>(r)].data.u32];
                for (ssize_t got; (got = ::recv(m.fd.get(), buffer, sizeof buffer, 0)) > 0;) {
                    // Only an exact match in both length and bytes counts; anything else goes to
                    // other, which makes the exit status 1.
                    if (static_cast<std::size_t>(got) == m.ack.size() &&
                        std::memcmp(buffer, m.ack.data(), m.ack.size()) == 0) {
                        acknowledged.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        other.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
        }
    });
    std::thread sender([&] {
        // Round robin over machines: each turn sends 16 copies of one machine's blob in one
        // sendmmsg. With 500 machines, machine 0 gets the turns where next is 0, 500, 1000 and so
        // on.
        constexpr unsigned kBatch = 16;
        std::vector<mmsghdr> messages(kBatch);
        std::vector<iovec> iovs(kBatch);
        for (std::size_t next = 0; !stopSending.load(std::memory_order_relaxed); ++next) {
            Machine& m = machines[next % machines.size()];
            for (unsigned i = 0; i < kBatch; ++i) {
                iovs[i] = {m.blob.data(), m.blob.size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &iovs[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // With MSG_DONTWAIT a full buffer gives fewer than 16 or -1; only positive counts are
            // added, so sent counts datagrams the kernel took, not ones the server received.
            const int n = ::sendmmsg(m.fd.get(), messages.data(), kBatch, MSG_DONTWAIT);
            if (n > 0) {
                sent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            }
        }
    });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopSending = true;
    sender.join();
    // elapsed excludes the 300 ms grace below, yet acknowledgements received in it still count
    // toward the per-second rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late acknowledgements
    stopReceiving = true;
    receiver.join();
    std::printf(
        "machines %d, %.1f s, %llu keep-alives sent, %llu acknowledged (%.0f/s), "
        "%llu other datagrams\n",
        machineCount, elapsed, static_cast<unsigned long long>(sent.load()),
        static_cast<unsigned long long>(acknowledged.load()),
        static_cast<double>(acknowledged.load()) / elapsed,
        static_cast<unsigned long long>(other.load()));
    return other.load() == 0 ? 0 : 1;
}
