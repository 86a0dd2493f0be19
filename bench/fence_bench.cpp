// How the fence between servers on one PostgreSQL behaves and what it costs, on loopback:
// withdrawals through one server, each followed at once by the old keep-alive to the
// other (refused and acknowledged counted), and registration latency with one server and
// with two. A private PostgreSQL in a temporary folder (the tests' own), never TCP.
//   regserver-fence-bench [CYCLES]          (default 200)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registration/registration.h"
#include "tests/support/pg_server.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// One vantoro-regserver; killed when the object goes.
class Server : public vantoro::test::ServerProcess {
  public:
    // WithProgram puts the regserver program path in front of the options, so each caller passes
    // only flags; logFile, the empty braces and SIGTERM go to ServerProcess unchanged.
    Server(std::vector<std::string> args, const std::string& logFile)
        : ServerProcess(WithProgram(std::move(args)), {}, logFile, SIGTERM) {}

  private:
    // Takes the vector by value, so inserting at the front leaves the caller's options untouched.
    static std::vector<std::string> WithProgram(std::vector<std::string> args) {
        args.insert(args.begin(), VANTORO_REGSERVER_PROGRAM);
        return args;
    }
};

using vantoro::test::WaitForPorts;

// Each call builds a SystemTransport and sends the form to /wowinfo.php. The URL is widened char
// by char, which suits its ASCII text. The reply text is returned only for a completed exchange;
// otherwise the "(failed: …)" text can never equal "Success", so callers count it as a failed
// step.
std::string Post(int port, const std::string& body) {
    const std::string url = "https://localhost:" + std::to_string(port) + "/wowinfo.php";
    const vantoro::ExchangeResult r = vantoro::SystemTransport().Exchange(
        std::u16string(url.begin(), url.end()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return r.status == vantoro::ExchangeResult::Status::Completed
               ? std::string(r.text.begin(), r.text.end())
               : "(failed: " + r.error + ")";
}

// A controller's socket on loopback.
class Controller {
  public:
    // Port 0 lets the kernel pick a free loopback port. Non-blocking mode makes receive return at
    // once with an error when nothing is queued, which both loops in Acked rely on.
    Controller() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        socket_.non_blocking(true);
    }
    // Whether the keep-alive of `id` to `udpPort` is answered with `akp` within `wait`.
    bool Acked(const std::string& id, const std::string& kap, const std::string& akp, int udpPort,
               std::chrono::milliseconds wait) {
        // Datagram layout: 0x52, the id's length as one byte (so an id can be at most 255 bytes),
        // the id, the bytes 0x12 0x10, then the keep-alive pattern.
        std::string blob = "\x52";
        blob += static_cast<char>(id.size());
        blob += id;
        blob += "\x12\x10";
        blob += kap;
        // Pads to an even length. For example, id "bench-7" gives 1+1+7+2+16 = 27 bytes, padded to
        // 28.
        if (blob.size() % 2 != 0) {
            blob += '\0';
        }
        char buffer[64];
        boost::system::error_code ec;
        // Drains datagrams still queued from earlier tries, such as a late acknowledgement, so
        // that the reply read below answers this send.
        while (socket_.receive(asio::buffer(buffer), 0, ec) > 0) {
        }
        socket_.send_to(asio::buffer(blob),
                        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(udpPort)));
        const Clock::time_point end = Clock::now() + wait;
        // Polls every millisecond until the deadline. The first datagram decides the result: any
        // reply other than akp returns false at once, without waiting for another.
        while (Clock::now() < end) {
            const std::size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
            if (!ec) {
                return std::string(buffer, n) == akp;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

  private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

// Sorts a copy. For an even count it takes the upper middle: 4 values give index 2. An empty set
// reports 0.
double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The index size*9/10 always stays below size: 10 values give index 9, the largest, and 400 give
// 360.
double Percentile90(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() * 9 / 10];
}

// The same two 16-character patterns serve every machine: one goes in the registration form, and
// Acked sends it and expects the other back.
constexpr const char* kKap = "Kq7Wm3Xp9Lr2Tn5V";
constexpr const char* kAkp = "Aa1Ss2Dd3Ff4Gg5H";

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number; with a negative count, std::max raises either
    // to 1 cycle.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::string error;
    const std::string dir = vantoro::test::MakeTempDir("fence-bench");
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    if (!certs) {
        std::fprintf(stderr, "certificates: %s\n", error.c_str());
        return 2;
    }
    ::chmod(certs->server.key.c_str(), 0600);
    // As root the servers run with --user nobody (see args), so the temporary folder is handed to
    // nobody for the servers to reach their files there.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            std::fprintf(stderr, "cannot hand %s to nobody\n", dir.c_str());
            return 2;
        }
    }
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
    if (pg == nullptr) {
        std::fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
        return 2;
    }
    // n tags each server's database, port file and admin socket, so two servers never share a
    // local file, while conninfo is shared, so in the second phase both use one PostgreSQL
    // database.
    const auto args = [&](const std::string& conninfo, int n) {
        const std::string tag = std::to_string(n);
        std::vector<std::string> a = {"--listen",       "127.0.0.1:0",
                                      "--cert",         certs->server.cert,
                                      "--key",          certs->server.key,
                                      "--db",           dir + "/db" + tag + "/reg.db",
                                      "--port-file",    dir + "/port" + tag,
                                      "--udp-listen",   "127.0.0.1:0",
                                      "--admin-socket", dir + "/run" + tag + "/admin.sock",
                                      "--rate-burst",   "0",
                                      "--store",        conninfo};
        if (::geteuid() == 0) {
            a.insert(a.end(), {"--user", "nobody"});  // the server drops root
        }
        return a;
    };

    // Registration and withdrawal latency through one server, alone and with another.
    std::vector<double> alone;
    std::vector<double> paired;
    int refused = 0;
    int acked = 0;
    int failed = 0;
    // First pass: one server. Second pass: two servers on a fresh database, with B on the same
    // store.
    for (const bool two : {false, true}) {
        const std::string conninfo = pg->NewDatabase(error);
        if (conninfo.empty()) {
            std::fprintf(stderr, "database: %s\n", error.c_str());
            return 2;
        }
        // base keeps the tags apart: the first phase uses 1, the second uses 11 and 12, so a port
        // file left from the first phase is never read again.
        const int base = two ? 10 : 0;
        // a, and b if present, are destroyed at the end of each pass, so the first phase's server
        // is stopped before the second starts.
        Server a(args(conninfo, base + 1), dir + "/a" + std::to_string(base) + ".log");
        std::optional<Server> b;
        int udpB = 0;
        // WaitForPorts gives the HTTPS port first and the UDP port second; 0 means the server did
        // not report it.
        const int httpsA = WaitForPorts(dir + "/port" + std::to_string(base + 1)).first;
        if (two) {
            b.emplace(args(conninfo, base + 2), dir + "/b.log");
            udpB = WaitForPorts(dir + "/port" + std::to_string(base + 2)).second;
        }
        if (httpsA == 0 || (two && udpB == 0)) {
            std::fprintf(stderr, "a server did not start (logs in %s)\n", dir.c_str());
            return 2;
        }
        // One controller per phase, so every keep-alive in a phase comes from the same source
        // endpoint.
        Controller controller;
        for (int i = 0; i < cycles; ++i) {
            const std::string id = "bench-" + std::to_string(i);
            const std::string form =
                "ID=" + id + "&KAP=" + kKap + "&WKP=Wd4Hs8Jf1Gb6Nc0M&AKP=" + kAkp;
            // The timing wraps the whole Post call, transport setup included.
            auto start = Clock::now();
            const std::string stored = Post(httpsA, form);
            const double registerMs =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (stored != "Success") {
                ++failed;
                continue;
            }
            if (two) {
                // B holds the machine before the withdrawal (bounded: 5 s).
                bool held = false;
                // Up to 50 tries of 100 ms each, so at most 5 s, until B answers a keep-alive with
                // the acknowledgement pattern.
                for (int t = 0; t < 50 && !held; ++t) {
                    held = controller.Acked(id, kKap, kAkp, udpB, 100ms);
                }
                if (!held) {
                    ++failed;
                    continue;
                }
            }
            start = Clock::now();
            const std::string removed = Post(httpsA, "RID=" + id);
            const double withdrawMs =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (removed != "Success") {
                ++failed;
                continue;
            }
            if (two) {
                (controller.Acked(id, kKap, kAkp, udpB, 300ms) ? acked : refused) += 1;
            }
            (two ? paired : alone).push_back(registerMs);
            (two ? paired : alone).push_back(withdrawMs);
        }
    }
    std::printf("cycles %d (a registration and a withdrawal each), failed %d\n", cycles, failed);
    std::printf("one server:  median %.2f ms, p90 %.2f ms per registration or withdrawal\n",
                Median(alone), Percentile90(alone));
    std::printf("two servers: median %.2f ms, p90 %.2f ms per registration or withdrawal\n",
                Median(paired), Percentile90(paired));
    std::printf(
        "first old keep-alive to the other server after the withdrawal's Success: "
        "%d refused, %d acknowledged\n",
        refused, acked);
    // The error_code overload keeps remove_all from throwing. The early error returns never reach
    // this line, so their logs stay in dir.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // Success needs both: no acknowledgement after a withdrawal and no failed cycle.
    return acked == 0 && failed == 0 ? 0 : 1;
}
