// How long a wake takes when the server asked is not the one the machine keeps alive with,
// beside one that is: two vantoro-regserver processes on one private PostgreSQL (the tests'
// own, on a Unix socket in a temporary folder), a UDP socket per machine on loopback.
//
// usage: cross-server-wake-bench [WAKES=100]
//
// WAKES machines keep alive with server B and as many with server A. Each wake is asked of
// A on its admin socket; the time runs from the request's write to the machine's first
// wake datagram (checked to come from the socket of the server it keeps alive with), and
// to A's answer. Cross-server and same-server wakes take turns; medians and the 99th
// percentile are printed.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/linux/unique_fd.h"
#include "regserver/pg/pg_store.h"
#include "tests/support/pg_server.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certs.h"
#include "tests/support/udp_peer.h"

extern char** environ;

namespace {

using namespace vantoro::regserver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The keep-alive and wake patterns every machine is registered with; each has exactly the
// protocol's 16 characters, which P copies.
constexpr const char* kKap = "Kq7Wm3Xp9Lr2Tn5V";
constexpr const char* kWkp = "Wd4Hs8Jf1Gb6Nc0M";

// Copies p.size() characters, so `text` must be at least that long.
Pattern P(const char* text) {
    Pattern p{};
    std::copy_n(text, p.size(), p.begin());
    return p;
}

// A server process, stopped (SIGTERM) when the object goes.
class Server : public vantoro::test::ServerProcess {
  public:
    // Launched with no extra environment; the log goes to `logFile` and SIGTERM stops it.
    Server(std::vector<std::string> args, const std::string& logFile)
        : ServerProcess(std::move(args), {}, logFile, SIGTERM) {}
};

int UdpPortFrom(const std::string& portFile) {
    // The UDP port is the second of the two ports in the server's port file; 0 means the server
    // never wrote it, as main checks.
    return vantoro::test::WaitForPorts(portFile).second;
}

vantoro::UniqueFd ConnectAdmin(const std::string& path) {
    vantoro::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A failed socket or connect gives an invalid descriptor, which callers test before
        // writing.
        return vantoro::UniqueFd();
    }
    return fd;
}

std::string ReadAll(int fd) {
    std::string reply;
    char buffer[4096];
    // Reads until the server closes the connection (0) or an error (-1), so the whole reply is
    // whatever came before either.
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

std::string Ask(const std::string& path, const std::string& line) {
    const vantoro::UniqueFd fd = ConnectAdmin(path);
    const std::string request = line + "\n";
    if (fd.get() < 0 ||
        ::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        // Empty on any failure, which the readiness count treats as no machine reachable.
        return {};
    }
    return ReadAll(fd.get());
}

std::string KeepAlive(const std::string& id) {
    // Same layout as the protocol's keep-alive: 0x52, identifier length, identifier, 0x12, 0x10
    // (pattern length 16), pattern. Example: "cross-7" gives 2 + 7 + 2 + 16 = 27 bytes, padded to
    // 28; "cross-12" gives 28 and needs no pad.
    std::string blob =
        "\x52" + std::string(1, static_cast<char>(id.size())) + id + "\x12\x10" + kKap;
    if (blob.size() % 2 != 0) {
        blob += '\0';
    }
    return blob;
}

struct Timing {
    double datagramMs = 0;
    double answerMs = 0;
};

// One wake asked of the server on `adminPath`; nullopt when no datagram came from `udp`.
std::optional<Timing> TimeWake(const std::string& adminPath, const std::string& id,
                               vantoro::test::Peer& machine, int udp) {
    const vantoro::UniqueFd fd = ConnectAdmin(adminPath);
    const std::string request = "wake " + id + "\n";
    // Timed from just before the write, so both figures include the request's delivery.
    const auto start = Clock::now();
    if (fd.get() < 0 ||
        ::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    // The datagram is awaited first, then the answer, so the datagram time is not delayed by
    // reading A's reply; either may have arrived earlier.
    const auto datagram = machine.Receive(5000ms);
    const auto first = Clock::now();
    const std::string answer = ReadAll(fd.get());
    const auto answered = Clock::now();
    // A wake counts only if it came from the expected server's UDP port, carries exactly the wake
    // pattern and A answered "sent" followed by a tab.
    if (!datagram || datagram->fromPort != udp ||
        std::string(datagram->bytes.begin(), datagram->bytes.end()) != kWkp ||
        !answer.starts_with("sent\t")) {
        std::fprintf(stderr, "wake %s: %s", id.c_str(), answer.c_str());
        return std::nullopt;
    }
    const auto ms = [start](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - start).count();
    };
    return Timing{ms(first), ms(answered)};
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Rounds p·(n−1) to the nearest index. Example: n = 100, p = 0.5 gives 50; p = 0.99 gives
    // 98.51, index 98. Takes a copy, so sorting leaves the caller's vector alone.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void Report(const char* what, const std::vector<Timing>& timings, int failed) {
    std::vector<double> datagram;
    std::vector<double> answer;
    for (const Timing& t : timings) {
        datagram.push_back(t.datagramMs);
        answer.push_back(t.answerMs);
    }
    std::printf(
        "%-13s %4zu wakes (%d failed)  first datagram: median %6.2f ms  p99 %6.2f ms"
        "  |  answer on A: median %6.2f ms  p99 %6.2f ms\n",
        what, timings.size(), failed, Percentile(datagram, 0.5), Percentile(datagram, 0.99),
        Percentile(answer, 0.5), Percentile(answer, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    // Clamped to 1..1000; a non-numeric argument reads as 0 and becomes 1.
    const int wakes = argc > 1 ? std::max(1, std::min(1000, std::atoi(argv[1]))) : 100;
    const std::string dir = vantoro::test::MakeTempDir("cross-wake-bench");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    vantoro::test::PgTestServer* pg = certs ? vantoro::test::PgTestServer::Shared(error) : nullptr;
    const std::string conninfo = pg ? pg->NewDatabase(error) : std::string();
    // An empty conninfo stands for any earlier failure in the chain of certificates, PostgreSQL
    // server and database, each of which fills `error`.
    if (conninfo.empty()) {
        std::fprintf(stderr, "cross-server-wake-bench: %s\n", error.c_str());
        return 1;
    }
    ::chmod(certs->server.key.c_str(), 0600);
    std::vector<std::string> user;
    // Run as root, the servers are given --user nobody, and the temporary folder is handed to
    // nobody so they can still create their files in it.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            std::fprintf(stderr, "cross-server-wake-bench: cannot hand %s to nobody\n",
                         dir.c_str());
            return 1;
        }
        user = {"--user", "nobody"};
    }
    {
        // The machines are in the database before either server reads it.
        auto store = PgStore::Open(conninfo, error);
        if (!store) {
            std::fprintf(stderr, "cross-server-wake-bench: %s\n", error.c_str());
            return 1;
        }
        // Two machines per index, "cross-i" and "same-i", all with the same patterns, so 2 × WAKES
        // rows in the shared store.
        for (int i = 0; i < wakes; ++i) {
            for (const char* prefix : {"cross-", "same-"}) {
                Registration reg;
                reg.id = prefix + std::to_string(i);
                reg.kap = P(kKap);
                reg.wkp = P(kWkp);
                if (store->Register(reg, error) != MachineStore::Outcome::Stored) {
                    std::fprintf(stderr, "cross-server-wake-bench: %s\n", error.c_str());
                    return 1;
                }
            }
        }
    }
    std::vector<std::unique_ptr<Server>> servers;
    for (const char* tag : {"a", "b"}) {
        const std::string t = tag;
        // Each server has its own SQLite path, port file and admin socket under the folder, but
        // both share the one PostgreSQL store given by --store.
        std::vector<std::string> args = {VANTORO_REGSERVER_PROGRAM,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         certs->server.cert,
                                         "--key",
                                         certs->server.key,
                                         "--db",
                                         dir + "/db-" + t + "/reg.db",
                                         "--port-file",
                                         dir + "/port-" + t,
                                         "--udp-listen",
                                         "127.0.0.1:0",
                                         "--admin-socket",
                                         dir + "/run-" + t + "/admin.sock",
                                         "--store",
                                         conninfo};
        args.insert(args.end(), user.begin(), user.end());
        servers.push_back(std::make_unique<Server>(args, dir + "/" + t + ".log"));
    }
    const int udpA = UdpPortFrom(dir + "/port-a");
    const int udpB = UdpPortFrom(dir + "/port-b");
    if (udpA == 0 || udpB == 0) {
        std::fprintf(stderr, "cross-server-wake-bench: a server did not start (logs in %s)\n",
                     dir.c_str());
        return 1;
    }
    const std::string adminA = dir + "/run-a/admin.sock";

    std::vector<std::unique_ptr<vantoro::test::Peer>> cross;
    std::vector<std::unique_ptr<vantoro::test::Peer>> same;
    // One UDP socket per machine, so a wake's arrival identifies the machine and its source port
    // identifies the server.
    for (int i = 0; i < wakes; ++i) {
        cross.push_back(std::make_unique<vantoro::test::Peer>());
        same.push_back(std::make_unique<vantoro::test::Peer>());
    }
    // Every machine listed reachable on A, each from its own server's keep-alive.
    bool ready = false;
    // Up to 100 rounds of 200 ms, about 20 s; keep-alives are resent each round, so a datagram
    // lost or sent before a server listened is repeated.
    for (int round = 0; round < 100 && !ready; ++round) {
        for (int i = 0; i < wakes; ++i) {
            const std::string c = KeepAlive("cross-" + std::to_string(i));
            const std::string s = KeepAlive("same-" + std::to_string(i));
            // Cross machines keep alive only with B and same machines only with A, so A can see
            // the cross ones as reachable only through the shared store.
            cross[i]->SendTo(static_cast<std::uint16_t>(udpB),
                             std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
            same[i]->SendTo(static_cast<std::uint16_t>(udpA),
                            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        }
        std::this_thread::sleep_for(200ms);
        std::istringstream lines(Ask(adminA, "list"));
        int reachable = 0;
        for (std::string line; std::getline(lines, line);) {
            // A list line ending in a tab and 1 counts as reachable; every one of the 2 × WAKES
            // machines must be.
            reachable += line.ends_with("\t1") ? 1 : 0;
        }
        ready = reachable == 2 * wakes;
    }
    if (!ready) {
        std::fprintf(stderr, "cross-server-wake-bench: A never listed every machine reachable\n");
        return 1;
    }

    std::vector<Timing> crossTimes;
    std::vector<Timing> sameTimes;
    int crossFailed = 0;
    int sameFailed = 0;
    // Cross and same wakes alternate, so drift during the run affects both series alike.
    for (int i = 0; i < wakes; ++i) {
        // Asked of A, yet the datagram must come from B's UDP port.
        if (auto t = TimeWake(adminA, "cross-" + std::to_string(i), *cross[i], udpB)) {
            crossTimes.push_back(*t);
        } else {
            ++crossFailed;
        }
        if (auto t = TimeWake(adminA, "same-" + std::to_string(i), *same[i], udpA)) {
            sameTimes.push_back(*t);
        } else {
            ++sameFailed;
        }
    }
    std::printf("cross-server wake on loopback, PostgreSQL %s, %d wakes each\n",
                "on a Unix socket (fsync off)", wakes);
    Report("cross-server", crossTimes, crossFailed);
    Report("same-server", sameTimes, sameFailed);
    // Stops both servers with SIGTERM before their folder is removed; the early error returns
    // above leave the folder and logs in place.
    servers.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // Exit status 1 if any wake in either series failed.
    return crossFailed + sameFailed == 0 ? 0 : 1;
}
