// vantoro-regserver over PostgreSQL as its own process: the connection string from a
// private file or the environment (never the log), its refusals, and two servers that
// share one database: registrations, and keep-alives and wakes through either server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/linux/unique_fd.h"
#include "registration/registration.h"
#include "regserver/pg/pg_store.h"
#include "tests/regserver/rendezvous_support.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/pg_server.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certs.h"
#include "tests/support/udp_peer.h"

extern char** environ;

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;
using vantoro::test::WaitForPorts;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The program with `args` and `env` added to ours; killed when the object goes.
class Server : public vantoro::test::ServerProcess {
  public:
    Server(std::vector<std::string> args, const std::vector<std::string>& env,
           const std::string& logFile)
        : ServerProcess(WithProgram(std::move(args)), env, logFile) {}

  private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args) {
        args.insert(args.begin(), VANTORO_REGSERVER_PROGRAM);
        return args;
    }
};

// The rendezvous's UDP port, the port file's second line.
int UdpPort(const std::string& portFile) {
    std::ifstream in(portFile);
    int https = 0;
    int udp = 0;
    in >> https >> udp;
    return udp;
}

int WaitForPort(const std::string& portFile) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            return port;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

std::string Post(int port, const std::string& body) {
    const std::string url = "https://localhost:" + std::to_string(port) + "/wowinfo.php";
    const ExchangeResult r = SystemTransport().Exchange(
        std::u16string(url.begin(), url.end()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return r.status == ExchangeResult::Status::Completed ? std::string(r.text.begin(), r.text.end())
                                                         : "(failed: " + r.error + ")";
}

// A statement on the test's database, outside every server; its first value or nullopt.
std::optional<std::string> Sql(const std::string& conninfo, const std::string& sql) {
    PgConnection conn(PQconnectdb(conninfo.c_str()));
    PgResult r(conn ? PQexec(conn.get(), sql.c_str()) : nullptr);
    if (!r || (PQresultStatus(r.get()) != PGRES_TUPLES_OK &&
               PQresultStatus(r.get()) != PGRES_COMMAND_OK)) {
        return std::nullopt;
    }
    return PQntuples(r.get()) > 0 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string();
}

class PgServerProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = vantoro::test::MakeTempDir("regserver-pg");
        std::string error;
        certs_ = vantoro::test::MakeTestCerts(dir_ + "/certs", &error);
        ASSERT_TRUE(certs_) << error;
        ::chmod(certs_->server.key.c_str(), 0600);
        ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
        vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
        ASSERT_TRUE(pg) << error;
        // The password is ignored by the test server (trust), but a real one would take it.
        conninfo_ = pg->NewDatabase(error);
        ASSERT_FALSE(conninfo_.empty()) << error;
        conninfo_ += "&password=" + std::string(kSecret);
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            ASSERT_TRUE(pw);
            ASSERT_EQ(::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
            user_ = {"--user", "nobody"};
        }
    }
    // The arguments of a server numbered `n` in the test's folder.
    std::vector<std::string> Args(int n, std::vector<std::string> more) const {
        const std::string tag = std::to_string(n);
        std::vector<std::string> args = {"--listen",       "127.0.0.1:0",
                                         "--cert",         certs_->server.cert,
                                         "--key",          certs_->server.key,
                                         "--db",           dir_ + "/db" + tag + "/reg.db",
                                         "--port-file",    dir_ + "/port" + tag,
                                         "--udp-listen",   "127.0.0.1:0",
                                         "--admin-socket", dir_ + "/run" + tag + "/admin.sock"};
        args.insert(args.end(), user_.begin(), user_.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The admin socket of the server numbered `n`.
    std::string Socket(int n) const { return dir_ + "/run" + std::to_string(n) + "/admin.sock"; }

    static constexpr const char* kSecret = "s3cret-W0rd";
    std::string dir_;
    std::optional<vantoro::test::TestCerts> certs_;
    std::string conninfo_;
    std::vector<std::string> user_;
};

TEST_F(PgServerProcess, TwoServersShareTheDatabaseAndNeitherLogsTheConnectionString) {
    const std::string storeFile = dir_ + "/store.conf";
    WriteFile(storeFile, conninfo_ + "\n", 0600);
    const std::string log1 = dir_ + "/one.log";
    const std::string log2 = dir_ + "/two.log";
    Server one(Args(1, {"--store-file", storeFile}), {}, log1);
    Server two(Args(2, {}), {std::string(kStoreEnvironment) + "=" + conninfo_}, log2);
    const int port1 = WaitForPort(dir_ + "/port1");
    const int port2 = WaitForPort(dir_ + "/port2");
    ASSERT_NE(port1, 0) << ReadFile(log1);
    ASSERT_NE(port2, 0) << ReadFile(log2);

    const std::string body = "ID=shared-pc&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M";
    EXPECT_EQ(Post(port1, body), "Success");
    const std::string other = "ID=shared-pc&KAP=Pa1Sb2Dc3Fd4Ge5H&WKP=Wd4Hs8Jf1Gb6Nc0M";
    EXPECT_EQ(Post(port2, other), "IDExist");  // the other server's registration
    EXPECT_EQ(Post(port2, body), "Success");   // the same one again: no question
    EXPECT_EQ(Post(port2, other + "&OW=1"), "Success");
    EXPECT_EQ(Post(port1, "RID=shared-pc"), "Success");
    EXPECT_EQ(Post(port2, body), "Success");  // withdrawn through the first

    std::string error;
    auto store = PgStore::Open(conninfo_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->Find("shared-pc"));
    // Neither the SQLite file was made nor the connection string written anywhere.
    EXPECT_FALSE(std::ifstream(dir_ + "/db1/reg.db").good());
    for (const std::string& log : {log1, log2}) {
        const std::string text = ReadFile(log);
        EXPECT_NE(text.find("database in PostgreSQL"), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
}

TEST_F(PgServerProcess, ABadStoreIsRefusedAtStart) {
    const std::string loose = dir_ + "/loose.conf";
    WriteFile(loose, conninfo_ + "\n", 0644);
    const std::string empty = dir_ + "/empty.conf";
    WriteFile(empty, "\n", 0600);
    const std::string nowhere =
        "postgresql://vantoro@/t0?host=" + dir_ + "/no-such-folder&password=" + kSecret;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } table[] = {
        {{"--store", dir_ + "/reg.db"}, 2, "--store wants postgresql://"},
        {{"--store", conninfo_, "--store-file", loose}, 2, "exclude each other"},
        {{"--store-file", loose}, 1, "too open"},
        {{"--store-file", dir_ + "/missing.conf"}, 1, "missing.conf"},
        {{"--store-file", empty}, 1, "first line is empty"},
        {{"--store", nowhere}, 1, "cannot open the PostgreSQL database"},
    };
    int n = 10;
    for (const auto& row : table) {
        const std::string log = dir_ + "/refused" + std::to_string(n) + ".log";
        Server server(Args(n++, row.args), {}, log);
        EXPECT_EQ(server.ExitWithin(30s), row.status) << row.message;
        const std::string text = ReadFile(log);
        EXPECT_NE(text.find(row.message), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
}

// One line to an admin socket and everything it answers.
std::string Ask(const std::string& socketPath, const std::string& line) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "(cannot connect)";
    }
    const std::string request = line + "\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return "(cannot write)";
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

// The `list` line of `id`, split at its tabs: machine, id, registered, ack, endpoint,
// last keep-alive, reachable.
std::vector<std::string> ListedMachine(const std::string& socketPath, const std::string& id) {
    std::istringstream lines(Ask(socketPath, "list"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        if (fields.size() == 7 && fields[1] == id) {
            return fields;
        }
    }
    return {};
}

// The history lines of `id` with their time of asking and the datagrams' times, which
// are the same row read by any server.
std::vector<std::string> HistoryOf(const std::string& socketPath, const std::string& id) {
    std::vector<std::string> out;
    std::istringstream lines(Ask(socketPath, "history " + id));
    for (std::string line; std::getline(lines, line);) {
        out.push_back(line);
    }
    return out;
}

// How many datagrams a `history` line names.
int SentTimes(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) {
        fields.push_back(cell);
    }
    if (fields.size() < 6 || fields[5] == "-") {
        return 0;
    }
    return 1 + static_cast<int>(std::count(fields[5].begin(), fields[5].end(), ','));
}

// Keep-alives from a peer every 200 ms on a thread of their own, as a controller sends
// them, until Stop() (two minutes at most).
class KeepingAlive {
  public:
    KeepingAlive(vantoro::test::Peer& peer, int udp, std::string blob)
        : thread_([this, &peer, udp, blob = std::move(blob)] {
              for (int i = 0; i < 600 && !stop_; ++i) {
                  peer.SendTo(
                      static_cast<std::uint16_t>(udp),
                      std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
                  std::this_thread::sleep_for(200ms);
              }
          }) {}
    ~KeepingAlive() { Stop(); }
    KeepingAlive(const KeepingAlive&) = delete;
    KeepingAlive& operator=(const KeepingAlive&) = delete;
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PgTwoServers : public PgServerProcess {
  protected:
    struct Reply {
        int status = 0;
        std::string body;
    };
    // An API request to the server on `port` with `token`.
    Reply Api(int port, const std::string& method, const std::string& target,
              const std::string& token) {
        auto ctx = test::MakeClientContext(certs_->caCert);
        test::TlsClient client(ctx.get(), static_cast<std::uint16_t>(port));
        EXPECT_TRUE(client.Handshake());
        std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                              "Authorization: Bearer " +
                              token + "\r\n";
        if (method == "POST") {
            request += "Content-Length: 0\r\n";
        }
        EXPECT_TRUE(client.Send(request + "\r\n"));
        bool closed = false;
        const std::string response = client.ReadAll(5s, closed);
        return {test::ResponseStatus(response), test::ResponseBody(response)};
    }

    // Keep-alives from `peer` to the UDP port `udp` until the server on `socketPath`
    // lists `id` as `reachable` from the peer's endpoint; the last line it listed.
    std::vector<std::string> KeepAliveUntilListed(vantoro::test::Peer& peer, int udp,
                                                  const std::string& socketPath,
                                                  const std::string& id, const std::string& kap) {
        const std::string blob = KeepAliveBlob(id, kap);
        const std::string endpoint = "127.0.0.1:" + std::to_string(peer.Port());
        std::vector<std::string> listed;
        for (int i = 0; i < 100; ++i) {
            peer.SendTo(static_cast<std::uint16_t>(udp),
                        std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
            listed = ListedMachine(socketPath, id);
            if (listed.size() == 7 && listed[4] == endpoint && listed[6] == "1") {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        return listed;
    }

    static std::string KeepAliveBlob(const std::string& id, const std::string& kap) {
        std::string blob =
            "\x52" + std::string(1, static_cast<char>(id.size())) + id + "\x12\x10" + kap;
        if (blob.size() % 2 != 0) {
            blob += '\0';
        }
        return blob;
    }

    // The next datagram the peer receives within `wait`, with the port it came from.
    static std::pair<std::string, int> Next(vantoro::test::Peer& peer,
                                            std::chrono::milliseconds wait) {
        const auto datagram = peer.Receive(wait);
        if (!datagram) {
            return {"(none)", 0};
        }
        return {std::string(datagram->bytes.begin(), datagram->bytes.end()), datagram->fromPort};
    }

    // A and B on the database with a 30 s window and a short lease, and machine `id`
    // registered through B and keeping alive with B until A lists it so.
    void StartWithMachineOnB(const std::string& id, vantoro::test::Peer& machine) {
        const std::vector<std::string> shared = {
            "--store",      conninfo_, "--reachable-window", "30", "--persist-interval", "1",
            "--peer-lease", "2"};
        a_.emplace(Args(1, shared), std::vector<std::string>{}, dir_ + "/a.log");
        b_.emplace(Args(2, shared), std::vector<std::string>{}, dir_ + "/b.log");
        const auto [httpsA, udpA] = WaitForPorts(dir_ + "/port1");
        const auto [httpsB, udpB] = WaitForPorts(dir_ + "/port2");
        ASSERT_NE(httpsA, 0) << ReadFile(dir_ + "/a.log");
        ASSERT_NE(httpsB, 0) << ReadFile(dir_ + "/b.log");
        udpB_ = udpB;
        ASSERT_EQ(Post(httpsB, "ID=" + id + "&KAP=" + kKap + "&WKP=" + kWkp), "Success");
        ASSERT_EQ(KeepAliveUntilListed(machine, udpB, Socket(1), id, kKap).size(), 7u)
            << ReadFile(dir_ + "/a.log");
    }

    // Servers A and B (numbered 1 and 2) with `args` and `env`, once both listen.
    void StartTwo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        a_.emplace(Args(1, args), env, LogOf(1));
        b_.emplace(Args(2, args), env, LogOf(2));
        std::tie(httpsA_, udpA_) = WaitForPorts(dir_ + "/port1");
        std::tie(httpsB_, udpB_) = WaitForPorts(dir_ + "/port2");
        ASSERT_NE(httpsA_, 0) << ReadFile(LogOf(1));
        ASSERT_NE(httpsB_, 0) << ReadFile(LogOf(2));
    }
    std::string LogOf(int n) const { return dir_ + (n == 1 ? "/a.log" : "/b.log"); }
    // A new API token made through server `n`'s admin socket ("NAME rw" or "NAME ro");
    // empty when it was refused.
    std::string NewToken(int n, const std::string& nameAndKind) const {
        const std::string line = Ask(Socket(n), "token add " + nameAndKind);
        return line.starts_with("token\t") ? line.substr(6, line.find('\n') - 6) : std::string();
    }

    static constexpr const char* kKap = "Kq7Wm3Xp9Lr2Tn5V";
    static constexpr const char* kWkp = "Wd4Hs8Jf1Gb6Nc0M";
    std::optional<Server> a_;
    std::optional<Server> b_;
    int httpsA_ = 0;
    int udpA_ = 0;
    int httpsB_ = 0;
    int udpB_ = 0;
};

// A machine keeps alive with B; A lists it, and a wake asked on A leaves from B's socket
// (the one the machine's NAT would let in). Once B is gone, A finds the machine out of
// reach after the window and says so at once, while it goes on registering.
TEST_F(PgTwoServers, AWakeAskedOnOneServerLeavesFromTheServerTheMachineKeepsAliveWith) {
    // A killed server holds the others' registrations up until its lease ends: a short one.
    const std::vector<std::string> shared = {
        "--store",      conninfo_, "--reachable-window", "4", "--persist-interval", "1",
        "--peer-lease", "2"};
    const std::string logA = dir_ + "/a.log";
    const std::string logB = dir_ + "/b.log";
    Server a(Args(1, shared), {}, logA);
    Server b(Args(2, shared), {}, logB);
    const auto [httpsA, udpA] = WaitForPorts(dir_ + "/port1");
    const auto [httpsB, udpB] = WaitForPorts(dir_ + "/port2");
    ASSERT_NE(httpsA, 0) << ReadFile(logA);
    ASSERT_NE(httpsB, 0) << ReadFile(logB);
    ASSERT_EQ(Post(httpsA, std::string("ID=roam-pc&KAP=") + kKap + "&WKP=" + kWkp), "Success");

    vantoro::test::Peer machine;
    const std::string endpoint = "127.0.0.1:" + std::to_string(machine.Port());
    // The machine goes on keeping alive with B, the window being short here.
    KeepingAlive keeping(machine, udpB, KeepAliveBlob("roam-pc", kKap));
    const std::vector<std::string> listed =
        KeepAliveUntilListed(machine, udpB, Socket(1), "roam-pc", kKap);
    ASSERT_EQ(listed.size(), 7u) << ReadFile(logA);
    EXPECT_EQ(listed[4], endpoint);
    EXPECT_EQ(listed[6], "1");
    // B's own list says the same.
    const std::vector<std::string> onB = ListedMachine(Socket(2), "roam-pc");
    ASSERT_EQ(onB.size(), 7u);
    EXPECT_EQ(onB[4], endpoint);

    const std::string token = NewToken(1, "roamer rw");
    ASSERT_FALSE(token.empty());
    const Reply machines = Api(httpsA, "GET", "/api/v1/machines", token);
    EXPECT_EQ(machines.status, 200) << machines.body;
    EXPECT_NE(machines.body.find("\"endpoint\":\"" + endpoint + "\""), std::string::npos)
        << machines.body;
    EXPECT_NE(machines.body.find("\"reachable\":true"), std::string::npos) << machines.body;

    machine.Drain();
    const std::string woken = Ask(Socket(1), "wake roam-pc");
    EXPECT_TRUE(woken.starts_with("sent\twake for roam-pc sent to " + endpoint + " (3 datagrams"))
        << woken << ReadFile(logA) << ReadFile(logB);
    const auto [pattern, fromPort] = Next(machine, 3s);
    EXPECT_EQ(pattern, kWkp);
    EXPECT_EQ(fromPort, udpB);  // B's socket, not A's
    EXPECT_NE(fromPort, udpA);

    // Its repeats, from B's timers after A had its answer.
    for (int i = 0; i < 2; ++i) {
        const auto [bytes, from] = Next(machine, 3s);
        EXPECT_EQ(bytes, kWkp) << i;
        EXPECT_EQ(from, udpB) << i;
    }
    // One history, whichever server shows it: who asked, and the three datagrams (B puts
    // the last one down just after it left).
    std::vector<std::string> historyA;
    for (int i = 0; i < 50; ++i) {
        historyA = HistoryOf(Socket(1), "roam-pc");
        if (historyA.size() == 1 && SentTimes(historyA[0]) == 3) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(historyA.size(), 1u);
    EXPECT_NE(historyA[0].find("\toperator\tcommand line\tsent\t"), std::string::npos)
        << historyA[0];
    EXPECT_EQ(SentTimes(historyA[0]), 3) << historyA[0];
    EXPECT_EQ(HistoryOf(Socket(2), "roam-pc"), historyA);

    const Reply api = Api(httpsA, "POST", "/api/v1/machines/roam-pc/wake", token);
    EXPECT_EQ(api.status, 202) << api.body;
    EXPECT_NE(api.body.find("\"endpoint\":\"" + endpoint + "\""), std::string::npos) << api.body;
    const auto [bytes, from] = Next(machine, 3s);
    EXPECT_EQ(bytes, kWkp);
    EXPECT_EQ(from, udpB);
    for (const int server : {1, 2}) {
        const std::vector<std::string> history = HistoryOf(Socket(server), "roam-pc");
        ASSERT_EQ(history.size(), 2u) << server;
        EXPECT_NE(history[0].find("\ttoken\troamer\tsent\t"), std::string::npos) << history[0];
    }

    // B stops; its machine's keep-alive ages past the window on A.
    keeping.Stop();
    b.Kill();
    std::vector<std::string> gone;
    for (int i = 0; i < 100; ++i) {
        gone = ListedMachine(Socket(1), "roam-pc");
        if (gone.size() == 7 && gone[6] == "0") {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(gone.size(), 7u);
    EXPECT_EQ(gone[6], "0");
    EXPECT_EQ(gone[4], endpoint);  // last heard there
    EXPECT_EQ(Post(httpsA, "ID=late-pc&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M"), "Success");
    const std::string refused = Ask(Socket(1), "wake roam-pc");
    EXPECT_TRUE(refused.starts_with("unreachable\troam-pc has sent no valid keep-alive for "))
        << refused;
    EXPECT_NE(refused.find("it cannot be reached"), std::string::npos) << refused;
    const Reply apiRefused = Api(httpsA, "POST", "/api/v1/machines/roam-pc/wake", token);
    EXPECT_EQ(apiRefused.status, 409) << apiRefused.body;
    EXPECT_EQ(Next(machine, 500ms).first, "(none)");
}

// A server that holds the machine but does not answer: the asker gives up after its
// bound, says so, and the request it withdrew is never sent once that server wakes up.
TEST_F(PgTwoServers, AWakeTheHoldingServerDoesNotTakeInTimeIsRefusedAndNeverSentLate) {
    vantoro::test::Peer machine;
    ASSERT_NO_FATAL_FAILURE(StartWithMachineOnB("slow-pc", machine));

    b_->Signal(SIGSTOP);
    machine.Drain();
    const std::string failed = Ask(Socket(1), "wake slow-pc");
    b_->Signal(SIGCONT);
    EXPECT_TRUE(failed.starts_with("failed\tserver ")) << failed;
    EXPECT_NE(failed.find("did not take the wake within 2 s; no wake sent"), std::string::npos)
        << failed;
    // B reads the request once it runs again, finds it withdrawn and sends nothing.
    EXPECT_EQ(Next(machine, 1500ms).first, "(none)");
    const std::vector<std::string> history = HistoryOf(Socket(2), "slow-pc");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find("\tfailed\t-\t"), std::string::npos) << history[0];

    // Running again, B takes the next one.
    const std::string sent = Ask(Socket(1), "wake slow-pc");
    EXPECT_TRUE(sent.starts_with("sent\t")) << sent;
    const auto [pattern, fromPort] = Next(machine, 3s);
    EXPECT_EQ(pattern, kWkp);
    EXPECT_EQ(fromPort, udpB_);
}

// A request row past its time (its asker died before withdrawing it) reaches the holding
// server like any other; that server leaves it alone and sends nothing, then serves the next
// one in the usual way.
TEST_F(PgTwoServers, AnExpiredWakeRequestIsNeverSentByTheHoldingServer) {
    vantoro::test::Peer machine;
    ASSERT_NO_FATAL_FAILURE(StartWithMachineOnB("old-pc", machine));

    // Written and announced as an asker does, for the server holding the machine, but
    // expired a second ago.
    machine.Drain();
    const std::optional<std::string> number = Sql(
        conninfo_,
        "WITH asked AS (INSERT INTO wake_requests (machine, target, asker, requested_by, who,"
        " expires_at, state) SELECT id, seen_by, 'gone@127.0.0.1:9', 'operator', 'command line',"
        " (extract(epoch from clock_timestamp()) * 1000)::bigint - 1000, 'asked'"
        " FROM registrations WHERE id = 'old-pc'::bytea RETURNING number, target)"
        " SELECT number, pg_notify('vantoro_wakes', 'ask ' || number || ' ' || target) FROM asked");
    ASSERT_TRUE(number && !number->empty());

    // B serves requests in turn: once it has sent the next one, it has judged that one.
    const std::string sent = Ask(Socket(1), "wake old-pc");
    EXPECT_TRUE(sent.starts_with("sent\t")) << sent << ReadFile(dir_ + "/b.log");
    for (int i = 0; i < 3; ++i) {
        const auto [pattern, fromPort] = Next(machine, 3s);
        EXPECT_EQ(pattern, kWkp) << i;
        EXPECT_EQ(fromPort, udpB_) << i;
    }
    EXPECT_EQ(Next(machine, 1500ms).first, "(none)");
    EXPECT_EQ(Sql(conninfo_, "SELECT state FROM wake_requests WHERE number = " + *number), "asked");
    const std::vector<std::string> history = HistoryOf(Socket(2), "old-pc");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find("\toperator\tcommand line\tsent\t"), std::string::npos) << history[0];
}

// A machine's controller on loopback: keep-alives to one server, its acks back.
class Controller {
  public:
    Controller(std::string id, std::string kap, std::string akp)
        : id_(std::move(id)), kap_(std::move(kap)), akp_(std::move(akp)) {}
    std::string Form(const std::string& more = "") const {
        return "ID=" + id_ + "&KAP=" + kap_ + "&WKP=Wd4Hs8Jf1Gb6Nc0M&AKP=" + akp_ + more;
    }
    // Whether the very next keep-alive to `udpPort` is acknowledged within `wait`.
    bool Acked(int udpPort, std::chrono::milliseconds wait = 1500ms) {
        while (peer_.Receive(0ms)) {
        }
        peer_.Send(test::KeepAlive(id_, kap_),
                   test::Udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(udpPort)));
        const std::optional<std::string> reply = peer_.Receive(wait);
        return reply && *reply == akp_;
    }
    // Where its keep-alives come from, as a server lists it.
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(peer_.Local().port()); }
    // The next datagram it receives within `wait`.
    std::optional<std::string> Receive(std::chrono::milliseconds wait) {
        return peer_.Receive(wait);
    }
    // Whether some keep-alive is acknowledged within about `tries` half-seconds.
    bool AckedSoon(int udpPort, int tries = 60) {
        for (int i = 0; i < tries; ++i) {
            if (Acked(udpPort, 500ms)) {
                return true;
            }
        }
        return false;
    }

  private:
    std::string id_;
    std::string kap_;
    std::string akp_;
    test::Peer peer_;
};

// One server's row of `servers` locked by a transaction of the test's own. That server's
// watcher hears of changes and renews its lease on one connection: at its next renewal it
// stops, hearing of nothing and renewing nothing, until the row is let go.
class HeldLeaseRow {
  public:
    // The server is known by its process: it names itself "HOST pid PID".
    HeldLeaseRow(const std::string& conninfo, pid_t server)
        : conninfo_(conninfo), conn_(PQconnectdb(conninfo.c_str())) {
        const std::string pid = std::to_string(server);
        const char* values[] = {pid.c_str()};
        const PgResult begun(conn_ ? PQexec(conn_.get(), "BEGIN") : nullptr);
        const PgResult locked(
            begun && PQresultStatus(begun.get()) == PGRES_COMMAND_OK
                ? PQexecParams(conn_.get(),
                               "SELECT id FROM servers WHERE name LIKE '% pid ' || $1 FOR UPDATE",
                               1, nullptr, values, nullptr, nullptr, 0)
                : nullptr);
        held_ = locked && PQresultStatus(locked.get()) == PGRES_TUPLES_OK &&
                PQntuples(locked.get()) == 1;
    }
    bool Held() const { return held_; }
    // Whether the server's watcher waits for the row within `limit`.
    bool Waited(std::chrono::milliseconds limit) const {
        const std::string holder = std::to_string(PQbackendPID(conn_.get()));
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (Sql(conninfo_, "SELECT count(*) FROM pg_stat_activity WHERE " + holder +
                                   " = ANY(pg_blocking_pids(pid))")
                    .value_or("0") != "0") {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Ending the connection ends its transaction.
    void Release() { conn_.reset(); }

  private:
    std::string conninfo_;
    PgConnection conn_;
    bool held_ = false;
};

// Two servers on one database, each acting under a short lease.
class PgFence : public PgServerProcess {
  protected:
    static constexpr int kLease = 2;  // seconds

    void StartBoth() {
        const std::string lease = std::to_string(kLease);
        const std::string env = std::string(kStoreEnvironment) + "=" + conninfo_;
        a_.emplace(Args(1, {"--peer-lease", lease}), std::vector<std::string>{env},
                   dir_ + "/a.log");
        ASSERT_NE(WaitForPort(dir_ + "/port1"), 0) << ReadFile(dir_ + "/a.log");
        b_.emplace(Args(2, {"--peer-lease", lease}), std::vector<std::string>{env},
                   dir_ + "/b.log");
        ASSERT_NE(WaitForPort(dir_ + "/port2"), 0) << ReadFile(dir_ + "/b.log");
        httpsA_ = WaitForPort(dir_ + "/port1");
        udpB_ = UdpPort(dir_ + "/port2");
        ASSERT_NE(udpB_, 0);
    }
    // Registered through A and known to B: B acknowledges its keep-alives.
    void RegisterThroughAKnownToB(Controller& machine) {
        ASSERT_EQ(Post(httpsA_, machine.Form()), "Success");
        ASSERT_TRUE(machine.AckedSoon(udpB_)) << ReadFile(dir_ + "/b.log");
    }

    std::optional<Server> a_;
    std::optional<Server> b_;
    int httpsA_ = 0;
    int udpB_ = 0;
};

// Once a change's "Success" has left one server, no other server acknowledges the old
// keep-alive: not even the very first one sent after the answer. B is kept from hearing of
// the change for a while, so an answer that did not wait for B would find B still acting
// on the old patterns.
TEST_F(PgFence, TheFirstOldKeepAliveAfterAChangeIsRefusedByTheOtherServer) {
    StartBoth();
    // A third server in this process, which expires registrations as housekeeping would.
    std::string error;
    auto third = PgStore::Open(conninfo_, error);
    ASSERT_TRUE(third) << error;
    PgStore::PeerOptions options;
    options.lease = std::chrono::seconds(kLease);
    third->SetPeerOptions(options);
    third->SetChangeListener([](const std::string&) {});
    ASSERT_TRUE(third->Acting());

    const struct {
        const char* what;
        std::function<bool(Controller& machine, const std::string& id)> change;
    } table[] = {
        {"withdrawal",
         [&](Controller&, const std::string& id) {
             return Post(httpsA_, "RID=" + id) == "Success";
         }},
        {"overwrite",
         [&](Controller&, const std::string& id) {
             Controller renewed(id, "Nn3Bv6Cx9Zl2Kj5H", "Mm8Qw2Er5Ty7Ui0P");
             return Post(httpsA_, renewed.Form("&OW=1")) == "Success";
         }},
        {"expiry",
         [&](Controller&, const std::string& id) {
             std::string failure;
             return Sql(conninfo_, "UPDATE registrations SET registered_at = 0 WHERE id = '" + id +
                                       "'::bytea") &&
                    third->Expire(std::chrono::hours(1), failure) == 1;
         }},
    };
    int n = 0;
    for (const auto& row : table) {
        const std::string id = "fenced-" + std::to_string(n++);
        Controller machine(id, "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
        RegisterThroughAKnownToB(machine);
        HeldLeaseRow held(conninfo_, b_->Pid());
        ASSERT_TRUE(held.Held()) << row.what;
        ASSERT_TRUE(held.Waited(5s)) << row.what << ReadFile(dir_ + "/b.log");
        auto answered = std::async(std::launch::async, [&] { return row.change(machine, id); });
        if (answered.wait_for(500ms) == std::future_status::ready) {
            // Only B's lease running out lets the answer come while B hears nothing, and
            // then B acts no more.
            EXPECT_FALSE(machine.Acked(udpB_)) << row.what << ", answered while B was held";
        }
        held.Release();
        ASSERT_TRUE(answered.get()) << row.what;
        EXPECT_FALSE(machine.Acked(udpB_)) << row.what;
    }
    // The overwritten registration's own keep-alive still works there.
    Controller renewed("fenced-1", "Nn3Bv6Cx9Zl2Kj5H", "Mm8Qw2Er5Ty7Ui0P");
    EXPECT_TRUE(renewed.AckedSoon(udpB_));
    third->SetChangeListener({});
}

// A server that stops answering (stopped, then dead) holds the other's answers up for at
// most its lease; once its lease ended it acknowledges nothing it has not read again.
TEST_F(PgFence, AServerCutOffOrDeadHoldsTheOthersUpOnlyUntilItsLeaseEnds) {
    StartBoth();
    Controller stopped("stopped-pc", "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
    RegisterThroughAKnownToB(stopped);
    ASSERT_EQ(::kill(b_->Pid(), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(httpsA_, "RID=stopped-pc"), "Success") << ReadFile(dir_ + "/a.log");
    // The wait is the lease and one look at the database; the rest is generous slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLease + 10));
    ASSERT_EQ(::kill(b_->Pid(), SIGCONT), 0);
    EXPECT_FALSE(stopped.Acked(udpB_));

    // Back in touch, B acts again: a machine registered now is acknowledged there.
    Controller later("later-pc", "Pp2Oo3Ii4Uu5Yy6T", "Yy9Xx8Cc7Vv6Bb5N");
    RegisterThroughAKnownToB(later);
    const std::string logB = ReadFile(dir_ + "/b.log");
    EXPECT_NE(logB.find("lease lapsed"), std::string::npos) << logB;
    EXPECT_NE(logB.find("acting again"), std::string::npos) << logB;

    ASSERT_EQ(::kill(b_->Pid(), SIGKILL), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(httpsA_, "RID=later-pc"), "Success");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLease + 10));
    // Its row stays, its lease ended: nothing waits for it any more.
    Controller after("after-pc", "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(httpsA_, after.Form()), "Success");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLease));
}

// A server killed under the default lease: a registration on the other server is stored at
// once and its answer, which waits for the dead server's lease, still reaches the client
// inside its own answer timeout (the real client's, 5 s). Sent again, as a client that
// had given up would, the same registration is "Success" too, never "IDExist".
TEST_F(PgTwoServers, AServerKilledUnderTheDefaultLeaseDelaysNoAnswerPastTheClientsTimeout) {
    ASSERT_NO_FATAL_FAILURE(StartTwo({}, {std::string(kStoreEnvironment) + "=" + conninfo_}));
    // B takes part: it acknowledges a machine registered through A.
    Controller known("known-pc", "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
    ASSERT_EQ(Post(httpsA_, known.Form()), "Success");
    ASSERT_TRUE(known.AckedSoon(udpB_)) << ReadFile(LogOf(2));

    // The worst moment: B dies right after renewing its lease.
    const std::string ofB =
        "SELECT lease_until FROM servers WHERE name LIKE '% pid " + std::to_string(b_->Pid()) + "'";
    const std::optional<std::string> lease = Sql(conninfo_, ofB);
    ASSERT_TRUE(lease && !lease->empty());
    for (int i = 0; i < 300; ++i) {
        if (Sql(conninfo_, ofB) != lease) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    b_->Kill();
    Controller late("late-pc", "Pp2Oo3Ii4Uu5Yy6T", "Yy9Xx8Cc7Vv6Bb5N");
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Post(httpsA_, late.Form());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, "Success") << ReadFile(LogOf(1));
    std::printf("registration answered %.2f s after the other server was killed\n",
                std::chrono::duration<double>(waited).count());
    EXPECT_EQ(Post(httpsA_, late.Form()), "Success");
    EXPECT_EQ(Post(httpsA_, known.Form()), "Success");
    EXPECT_TRUE(late.AckedSoon(udpA_));
}

// PostgreSQL gone for less than the lease: registrations are refused in today's words,
// keep-alives are still acknowledged from memory, and once it is back the server takes
// registrations again by itself.
TEST_F(PgServerProcess, ABriefDatabaseOutageRefusesRegistrationsButKeepsMachinesAlive) {
    const std::string log = dir_ + "/one.log";
    Server one(Args(1, {"--peer-lease", "30"}), {std::string(kStoreEnvironment) + "=" + conninfo_},
               log);
    const int https = WaitForPort(dir_ + "/port1");
    ASSERT_NE(https, 0) << ReadFile(log);
    const int udp = UdpPort(dir_ + "/port1");
    Controller machine("kept-pc", "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
    ASSERT_EQ(Post(https, machine.Form()), "Success");
    ASSERT_TRUE(machine.AckedSoon(udp));

    std::string error;
    vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
    ASSERT_TRUE(pg) << error;
    ASSERT_TRUE(pg->StopNow(error)) << error;
    Controller refused("new-pc", "Pp2Oo3Ii4Uu5Yy6T", "Yy9Xx8Cc7Vv6Bb5N");
    const std::string answer = Post(https, refused.Form());
    EXPECT_TRUE(machine.Acked(udp));
    const bool restarted = pg->StartAgain(error);
    ASSERT_TRUE(restarted) << error;
    EXPECT_EQ(answer, "Server error: the registration was not stored");

    std::string again;
    // A try a second: the address's registration rate allows as much for a minute.
    for (int i = 0; i < 60 && again != "Success"; ++i) {
        std::this_thread::sleep_for(1s);
        again = Post(https, refused.Form());
    }
    EXPECT_EQ(again, "Success") << ReadFile(log);
    EXPECT_TRUE(machine.AckedSoon(udp));
    EXPECT_TRUE(refused.AckedSoon(udp));
}

// The database fails over: its primary stops as in a crash and the synchronous standby is
// promoted. Each server finds the new primary through the one connection string naming
// both, joins again and reads the whole table by itself: neither forgets a machine the
// other registered, keep-alives and wakes work through either, and meanwhile a
// registration is refused at once in the usual words.
TEST_F(PgTwoServers, AfterADatabaseFailoverBothServersKnowEveryMachine) {
    std::string error;
    const std::unique_ptr<vantoro::test::PgStandbyPair> pair =
        vantoro::test::PgStandbyPair::Start(error);
    ASSERT_TRUE(pair) << error;
    ASSERT_NO_FATAL_FAILURE(
        StartTwo({"--store", pair->ConnectionString(), "--rate-burst", "0"}, {}));

    std::vector<std::unique_ptr<Controller>> machines;
    for (int i = 0; i < 5; ++i) {
        machines.push_back(std::make_unique<Controller>("failover-" + std::to_string(i),
                                                        "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H"));
        ASSERT_EQ(Post(i % 2 == 0 ? httpsA_ : httpsB_, machines.back()->Form()), "Success") << i;
    }
    const auto everyMachineListed = [&](int server) {
        for (int i = 0; i < 5; ++i) {
            if (ListedMachine(Socket(server), "failover-" + std::to_string(i)).size() != 7) {
                return "failover-" + std::to_string(i) + " is not listed";
            }
        }
        return std::string();
    };
    ASSERT_EQ(everyMachineListed(1), "");
    ASSERT_EQ(everyMachineListed(2), "");

    ASSERT_TRUE(pair->StopPrimaryNow(error)) << error;
    Controller refused("failover-new", "Pp2Oo3Ii4Uu5Yy6T", "Yy9Xx8Cc7Vv6Bb5N");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(httpsA_, refused.Form()), "Server error: the registration was not stored");
    const auto refusedAfter = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(pair->PromoteStandby(error)) << error;
    const auto promoted = std::chrono::steady_clock::now();

    // Each server takes registrations again by itself: the first one stored through it.
    std::chrono::steady_clock::duration back[2] = {};
    for (const int server : {1, 2}) {
        std::string answer;
        for (int i = 0; i < 300 && answer != "Success"; ++i) {
            Controller probe("failover-probe-" + std::to_string(server) + "-" + std::to_string(i),
                             "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
            answer = Post(server == 1 ? httpsA_ : httpsB_, probe.Form());
            if (answer != "Success") {
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_EQ(answer, "Success") << ReadFile(LogOf(server));
        back[server - 1] = std::chrono::steady_clock::now() - promoted;
    }
    const auto seconds = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    std::printf(
        "refused during the outage in %.3f s; registering again %.2f s (A) and %.2f s (B)"
        " after the promotion\n",
        seconds(refusedAfter), seconds(back[0]), seconds(back[1]));

    // Every row is in the promoted database, and each server knows every one of them.
    EXPECT_EQ(Sql(pair->StandbyOnly(),
                  "SELECT count(*) FROM registrations"
                  " WHERE convert_from(id, 'UTF8') ~ '^failover-[0-4]$'"),
              "5");
    EXPECT_EQ(everyMachineListed(1), "") << ReadFile(LogOf(1));
    EXPECT_EQ(everyMachineListed(2), "") << ReadFile(LogOf(2));
    // A machine registered through A keeps alive with B, and a wake asked on A reaches it
    // from B's socket.
    Controller& first = *machines[0];
    EXPECT_TRUE(first.AckedSoon(udpB_)) << ReadFile(LogOf(2));
    EXPECT_TRUE(machines[1]->AckedSoon(udpA_)) << ReadFile(LogOf(1));
    // B saves the new endpoint in the database on a thread of its own: A sees it there.
    std::vector<std::string> onA;
    for (int i = 0; i < 50 && (onA.size() != 7 || onA[4] != first.Endpoint()); ++i) {
        std::this_thread::sleep_for(100ms);
        onA = ListedMachine(Socket(1), "failover-0");
    }
    ASSERT_EQ(onA.size(), 7u) << ReadFile(LogOf(1));
    EXPECT_EQ(onA[4], first.Endpoint()) << ReadFile(LogOf(2));
    const std::string woken = Ask(Socket(1), "wake failover-0");
    EXPECT_TRUE(woken.starts_with("sent\twake for failover-0 sent to " + first.Endpoint()))
        << woken << ReadFile(LogOf(1));
    EXPECT_EQ(first.Receive(3s), std::optional<std::string>("Wd4Hs8Jf1Gb6Nc0M"));
}

// A database out of reach says nothing about a token: the API answers 503 with the reason
// and logs the outage, never "unknown or revoked"; once the database is back the same
// token works again.
TEST_F(PgTwoServers, ATokenDuringADatabaseOutageIsNotCalledRevoked) {
    const std::string log = dir_ + "/one.log";
    Server one(Args(1, {"--store", conninfo_}), {}, log);
    const auto [https, udp] = WaitForPorts(dir_ + "/port1");
    ASSERT_NE(https, 0) << ReadFile(log);
    const std::string token = NewToken(1, "watcher ro");
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(Api(https, "GET", "/api/v1/machines", token).status, 200);

    std::string error;
    vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
    ASSERT_TRUE(pg) << error;
    ASSERT_TRUE(pg->StopNow(error)) << error;
    std::vector<Reply> during;
    for (int i = 0; i < 2; ++i) {
        during.push_back(Api(https, "GET", "/api/v1/machines", token));
    }
    const Reply wrong = Api(https, "GET", "/api/v1/machines", "vtk_" + std::string(64, '0'));
    ASSERT_TRUE(pg->StartAgain(error)) << error;
    for (const Reply& r : during) {
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_NE(r.body.find("\"reason\":\"the database is out of reach"), std::string::npos)
            << r.body;
    }
    // Nor is a wrong one told it is wrong: nothing can be checked.
    EXPECT_EQ(wrong.status, 503) << wrong.body;
    const std::string text = ReadFile(log);
    EXPECT_EQ(text.find("unknown or revoked token"), std::string::npos) << text;
    EXPECT_NE(text.find("not served: the API tokens cannot be read from the database"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;

    Reply after;
    for (int i = 0; i < 50 && after.status != 200; ++i) {
        after = Api(https, "GET", "/api/v1/machines", token);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(Api(https, "GET", "/api/v1/machines", "vtk_" + std::string(64, '0')).status, 401);
}

// A keep-alive travels in the clear, so anybody on its path can send it again from
// elsewhere. A restarted server has heard nothing yet, whatever last-seen time it kept:
// a copy sent right after the start, from another address, must not take the endpoint
// from the real machine, which keeps alive again a few seconds later; stopped cleanly
// (last-seen written at the stop) or killed (written up to a persist interval before).
TEST_F(PgServerProcess, AReplayedKeepAliveRightAfterARestartDoesNotTakeALiveMachinesPlace) {
    constexpr int kTakeover = 6;  // seconds
    const std::vector<std::string> more = {"--store",
                                           conninfo_,
                                           "--endpoint-takeover",
                                           std::to_string(kTakeover),
                                           "--persist-interval",
                                           "1",
                                           "--reachable-window",
                                           "120"};
    const struct {
        const char* how;
        int signal;
    } table[] = {{"stopped", SIGTERM}, {"killed", SIGKILL}};
    int n = 1;
    for (const auto& row : table) {
        const std::string id = std::string(row.how) + "-pc";
        const std::string portFile = dir_ + "/port" + std::to_string(n);
        const std::string log = dir_ + "/" + row.how + ".log";
        Controller machine(id, "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
        Controller replayer(id, "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
        {
            Server first(Args(n, more), {}, log);
            const auto [https, udp] = WaitForPorts(portFile);
            ASSERT_NE(https, 0) << ReadFile(log);
            ASSERT_EQ(Post(https, machine.Form()), "Success") << row.how;
            ASSERT_TRUE(machine.AckedSoon(udp)) << row.how;
            ASSERT_FALSE(replayer.Acked(udp)) << row.how << ": refused beside the live machine";
            // Kept alive again just before the end, as a real machine would be: its last
            // write reaches the store within the persist interval.
            std::this_thread::sleep_for(1500ms);
            ASSERT_TRUE(machine.Acked(udp)) << row.how;
            first.Signal(row.signal);
            ASSERT_NE(first.ExitWithin(20s), -1) << row.how;
        }
        // Down for longer than the takeover window.
        std::this_thread::sleep_for(std::chrono::seconds(kTakeover + 1));
        ::unlink(portFile.c_str());
        Server again(Args(n, more), {}, log);
        const auto [https, udp] = WaitForPorts(portFile);
        ASSERT_NE(https, 0) << ReadFile(log);
        EXPECT_FALSE(replayer.Acked(udp)) << row.how << ": the replay took the endpoint\n"
                                          << ReadFile(log);
        EXPECT_TRUE(machine.Acked(udp)) << row.how << ": the real machine lost its acks";
        const std::vector<std::string> listed = ListedMachine(Socket(n), id);
        ASSERT_EQ(listed.size(), 7u) << row.how;
        EXPECT_EQ(listed[4], machine.Endpoint()) << row.how;
        const std::string woken = Ask(Socket(n), "wake " + id);
        EXPECT_TRUE(woken.starts_with("sent\twake for " + id + " sent to " + machine.Endpoint()))
            << row.how << ": " << woken;
        EXPECT_EQ(machine.Receive(3s), std::optional<std::string>("Wd4Hs8Jf1Gb6Nc0M")) << row.how;
        EXPECT_EQ(replayer.Receive(1500ms), std::nullopt) << row.how;
        ++n;
    }
}

TEST_F(PgServerProcess, ReachabilityChangesAreKeptInTheDatabaseThroughAKillAndATerm) {
    const std::vector<std::string> more = {"--store", conninfo_};
    const std::string log = dir_ + "/reach.log";
    Controller machine("reach-pc", "Kq7Wm3Xp9Lr2Tn5V", "Aa1Ss2Dd3Ff4Gg5H");
    const auto states = [this] {
        return Sql(conninfo_,
                   "SELECT string_agg(state, ',' ORDER BY at, number) FROM reach_history"
                   " WHERE machine = 'reach-pc'::bytea")
            .value_or("(no answer)");
    };
    {
        Server first(Args(1, more), {}, log);
        const auto [https, udp] = WaitForPorts(dir_ + "/port1");
        ASSERT_NE(https, 0) << ReadFile(log);
        ASSERT_EQ(Post(https, machine.Form()), "Success");
        ASSERT_TRUE(machine.AckedSoon(udp));
        // Written while the server runs: the kill below loses none of it.
        std::string kept;
        for (int i = 0; i < 100 && (kept = states()) != "silent,reachable"; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(kept, "silent,reachable") << ReadFile(log);
        first.Signal(SIGKILL);
        ASSERT_NE(first.ExitWithin(20s), -1);
    }
    EXPECT_EQ(states(), "silent,reachable");
    ::unlink((dir_ + "/port1").c_str());
    Server again(Args(1, more), {}, log);
    const auto [https, udp] = WaitForPorts(dir_ + "/port1");
    ASSERT_NE(https, 0) << ReadFile(log);
    ASSERT_EQ(Post(https, "RID=reach-pc"), "Success");
    again.Signal(SIGTERM);
    EXPECT_EQ(again.ExitWithin(20s), 0) << ReadFile(log);
    EXPECT_EQ(states(), "silent,reachable,gone") << ReadFile(log);
}

}  // namespace
}  // namespace vantoro::regserver
