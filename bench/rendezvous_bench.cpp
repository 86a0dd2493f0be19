// How many valid keep-alives one core of the rendezvous handles per second, against a bare
// UDP echo loop on the same machine in the same run.
//
// usage: rendezvous_bench [SECONDS_PER_ROUND=3] [ROUNDS=3] [MACHINES=1000]
//
// The peer: a loop on one thread that waits for readiness, then, up to 8 times while
// datagrams wait, takes up to 64 with one recvmmsg and sends each back to its sender with
// one sendmmsg: the system calls the rendezvous makes per readiness and per batch (it
// answers each valid keep-alive with an acknowledgement of about the same size). Why that
// is fair: both sides pay the same kernel cost per datagram, so the ratio shows what
// checking a keep-alive, looking its machine up and noting its endpoint cost on top, not
// a difference in batching.
// One load thread sends keep-alives as fast as sendmmsg goes, from one socket per machine,
// over loopback, to each in turn; every round measures the echo loop then the rendezvous
// for the same time, so a round's two figures see the same machine load. Each round's
// ratio is printed, then the median and range; the last line holds the ratios only.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/registration_store.h"

namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace vantoro::regserver;

std::string Kap(std::size_t i) {
    std::string kap = "Kq7Wm3Xp9Lr2Tn5V";
    const std::string digits = std::to_string(i);
    std::copy(digits.begin(), digits.end(), kap.end() - static_cast<long>(digits.size()));
    return kap;
}

std::string Id(std::size_t i) {
    return "bench-" + std::to_string(i);
}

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

// Bytes that reached the hostile senders: the server must never answer them.
std::atomic<std::uint64_t> gHostileReplyBytes = 0;

// What a hostile sender puts on the wire instead of machine i's keep-alive: a wrong
// pattern, a cut one, one padded far beyond its length, an identifier never registered.
std::string Malformed(std::size_t i, const std::string& blob) {
    switch (i / 2 % 4) {
        case 0: {
            std::string wrong = blob;
            wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == 'x' ? 'y' : 'x';
            return wrong;
        }
        case 1:
            return blob.substr(0, blob.size() - 3);
        case 2:
            return blob + std::string(1200, 'z');
        default:
            return Blob("never-registered-" + std::to_string(i), Kap(i));
    }
}

// The load: each machine's socket sends its keep-alive in batches until `stop`. With
// `hostile`, every second socket sends malformed datagrams instead and listens for any
// answer.
void Load(const sockaddr_storage& to, socklen_t toLength, std::size_t machines,
          const std::atomic<bool>& stop, bool hostile = false) {
    struct Machine {
        int fd;
        std::string blob;
        bool malformed;
    };
    std::vector<Machine> all;
    for (std::size_t i = 0; i < machines; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        const bool malformed = hostile && i % 2 == 1;
        if (!malformed) {
            // Replies are left unread: a small buffer drops them cheaply.
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        const std::string blob = Blob(Id(i), Kap(i));
        all.push_back({fd, malformed ? Malformed(i, blob) : blob, malformed});
    }
    constexpr unsigned kBatch = 32;
    std::vector<mmsghdr> messages(kBatch);
    std::vector<iovec> iovs(kBatch);
    std::size_t next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        Machine& m = all[next++ % all.size()];
        for (unsigned i = 0; i < kBatch; ++i) {
            iovs[i] = {m.blob.data(), m.blob.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iovs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
            messages[i].msg_hdr.msg_namelen = toLength;
        }
        ::sendmmsg(m.fd, messages.data(), kBatch, MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // late answers too
    for (const Machine& m : all) {
        char buffer[2048];
        for (ssize_t n;
             m.malformed && (n = ::recv(m.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            gHostileReplyBytes += static_cast<std::uint64_t>(n);
        }
        ::close(m.fd);
    }
}

template <typename Count>
double Measure(const sockaddr_storage& to, socklen_t toLength, std::size_t machines,
               std::chrono::seconds length, Count count, bool hostile = false) {
    std::atomic<bool> stop = false;
    std::thread load([&] { Load(to, toLength, machines, stop, hostile); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
    const std::uint64_t before = count();
    const auto start = Clock::now();
    std::this_thread::sleep_for(length);
    const std::uint64_t after = count();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    load.join();
    return static_cast<double>(after - before) / seconds;
}

// The peer: an echo loop batched as the rendezvous batches (see the top of this file).
double EchoRound(std::size_t machines, std::chrono::seconds length) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> echoed = 0;
    std::thread server([&] {
        constexpr std::size_t kBatch = 64;  // as the rendezvous takes them
        constexpr std::size_t kSlot = 64;   // room for the longest valid keep-alive
        std::vector<char> slots(kBatch * kSlot);
        std::vector<sockaddr_storage> from(kBatch);
        std::vector<iovec> iovs(kBatch);
        std::vector<mmsghdr> in(kBatch);
        std::vector<mmsghdr> out(kBatch);
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            // As the rendezvous: up to 8 batches per readiness, until the socket is empty.
            for (int turn = 0; turn < 8; ++turn) {
                for (std::size_t i = 0; i < kBatch; ++i) {
                    iovs[i] = {slots.data() + i * kSlot, kSlot};
                    in[i] = {};
                    in[i].msg_hdr.msg_iov = &iovs[i];
                    in[i].msg_hdr.msg_iovlen = 1;
                    in[i].msg_hdr.msg_name = &from[i];
                    in[i].msg_hdr.msg_namelen = sizeof from[i];
                }
                const int got = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0) {
                    break;
                }
                for (int i = 0; i < got; ++i) {
                    iovs[i].iov_len = std::min<std::size_t>(in[i].msg_len, kSlot);
                    out[i] = {};
                    out[i].msg_hdr.msg_iov = &iovs[i];
                    out[i].msg_hdr.msg_iovlen = 1;
                    out[i].msg_hdr.msg_name = &from[i];
                    out[i].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
                }
                ::sendmmsg(fd, out.data(), static_cast<unsigned>(got), MSG_DONTWAIT);
                echoed.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
            }
        }
    });
    sockaddr_storage to{};
    std::memcpy(&to, &address, sizeof address);
    const double rate =
        Measure(to, sizeof address, machines, length, [&] { return echoed.load(); });
    stop = true;
    server.join();
    ::close(fd);
    return rate;
}

double RendezvousRound(RegistrationStore& store, std::size_t machines, std::chrono::seconds length,
                       bool hostile = false) {
    asio::io_context io;
    Rendezvous rendezvous(io, store);
    RendezvousConfig config;
    config.listen = Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    std::string error;
    if (!rendezvous.Start(config, error)) {
        std::fprintf(stderr, "rendezvous: %s\n", error.c_str());
        std::exit(1);
    }
    auto work = asio::make_work_guard(io);
    std::thread server([&] { io.run(); });  // one core
    const Udp::endpoint endpoint = rendezvous.LocalEndpoint();
    sockaddr_storage to{};
    std::memcpy(&to, endpoint.data(), endpoint.size());
    const double rate = Measure(
        to, static_cast<socklen_t>(endpoint.size()), machines, length,
        [&] { return rendezvous.Counters().valid; }, hostile);
    const auto counters = rendezvous.Counters();
    if (hostile) {
        std::printf(
            "hostile round: %llu valid, %llu malformed counted, %llu bytes answered to "
            "the malformed senders\n",
            static_cast<unsigned long long>(counters.valid),
            static_cast<unsigned long long>(counters.invalid),
            static_cast<unsigned long long>(gHostileReplyBytes.load()));
    } else if (counters.invalid != 0) {
        std::fprintf(stderr, "unexpected: %llu keep-alives refused\n",
                     static_cast<unsigned long long>(counters.invalid));
    }
    rendezvous.Stop();
    work.reset();
    io.stop();
    server.join();
    return rate;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
    double one = 0;
    double five = 0;
    double fifteen = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) {
            one = five = fifteen = 0;
        }
        std::fclose(f);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::atol(argv[1]) : 3;
    const long rounds = argc > 2 ? std::atol(argv[2]) : 3;
    const long machines = argc > 3 ? std::atol(argv[3]) : 1000;
    if (seconds < 1 || seconds > 60 || rounds < 1 || rounds > 20 || machines < 1 ||
        machines > 20000) {
        std::fprintf(stderr,
                     "usage: rendezvous_bench [SECONDS 1-60] [ROUNDS 1-20] "
                     "[MACHINES 1-20000]\n");
        return 2;
    }
    char dir[] = "/tmp/rendezvous-bench.XXXXXX";
    if (!::mkdtemp(dir)) {
        return 1;
    }
    const std::string db = std::string(dir) + "/bench.db";
    std::string error;
    auto store = RegistrationStore::Open(db, error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (long i = 0; i < machines; ++i) {
        Registration reg;
        reg.id = Id(static_cast<std::size_t>(i));
        const std::string kap = Kap(static_cast<std::size_t>(i));
        std::copy(kap.begin(), kap.end(), reg.kap.begin());
        reg.wkp.fill('W');
        reg.akp.emplace();
        reg.akp->fill('A');
        store->Register(reg, error);
    }
    std::printf("%u CPUs; load %s; %ld machines, %ld s per run, %ld rounds\n",
                std::thread::hardware_concurrency(), LoadAverage().c_str(), machines, seconds,
                rounds);
    std::vector<double> echo;
    std::vector<double> valid;
    std::vector<double> ratios;
    for (long round = 0; round < rounds; ++round) {
        echo.push_back(
            EchoRound(static_cast<std::size_t>(machines), std::chrono::seconds(seconds)));
        valid.push_back(RendezvousRound(*store, static_cast<std::size_t>(machines),
                                        std::chrono::seconds(seconds)));
        ratios.push_back(echo.back() > 0 ? valid.back() / echo.back() : 0);
        std::printf(
            "round %ld: batched echo loop %.0f/s, rendezvous %.0f valid keep-alives/s, "
            "ratio %.2f (load %s)\n",
            round + 1, echo.back(), valid.back(), ratios.back(), LoadAverage().c_str());
        std::fflush(stdout);
    }
    // Half the senders malformed (wrong pattern, cut, padded, unknown): the honest half is
    // still served and the other half never hears a byte.
    const double mixed = RendezvousRound(*store, static_cast<std::size_t>(machines),
                                         std::chrono::seconds(seconds), true);
    std::printf("with half the senders malformed: %.0f valid keep-alives/s\n", mixed);
    const double v = Median(valid);
    std::printf("median batched echo loop: %.0f datagrams/s\n", Median(echo));
    std::printf("median rendezvous: %.0f valid keep-alives/s (each acknowledged)\n", v);
    std::printf("fleet per core at one keep-alive per 20 s: %.0f machines\n", v * 20);
    std::printf("ratio rendezvous / batched echo: median %.2f (range %.2f-%.2f; aim >= 1.0)\n",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::unlink((db + suffix).c_str());
    }
    ::rmdir(dir);
    return 0;
}
