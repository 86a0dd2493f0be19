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
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/linux/unique_fd.h"
#include "registration/registration.h"
#include "regserver/pg_store.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/udp_peer.h"

extern char** environ;

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The program with `args` and `env` added to ours; killed when the object goes.
class Server {
  public:
    Server(std::vector<std::string> args, const std::vector<std::string>& env,
           const std::string& errFile) {
        args.insert(args.begin(), VANTORO_REGSERVER_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        for (char** e = environ; *e != nullptr; ++e) {
            envText.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Signal(int number) {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }
    void Kill() {
        Signal(SIGKILL);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The exit status once it ended by itself within `limit`; -1 while still running.
    int ExitWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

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
    EXPECT_EQ(Post(port2, body), "IDExist");  // the other server's registration
    EXPECT_EQ(Post(port2, body + "&OW=1"), "Success");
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

// The HTTPS and UDP ports a server wrote to its port file, once it did.
std::pair<int, int> WaitForPorts(const std::string& portFile) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(portFile);
        int https = 0;
        int udp = 0;
        if (in >> https >> udp && https > 0 && udp > 0) {
            return {https, udp};
        }
        std::this_thread::sleep_for(50ms);
    }
    return {0, 0};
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
    std::string Socket(int n) const { return dir_ + "/run" + std::to_string(n) + "/admin.sock"; }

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

    static constexpr const char* kKap = "Kq7Wm3Xp9Lr2Tn5V";
    static constexpr const char* kWkp = "Wd4Hs8Jf1Gb6Nc0M";
};

// A machine keeps alive with B; A lists it, and a wake asked on A leaves from B's socket
// (the one the machine's NAT would let in). Once B is gone, A finds the machine out of
// reach after the window and says so at once, while it goes on registering.
TEST_F(PgTwoServers, AWakeAskedOnOneServerLeavesFromTheServerTheMachineKeepsAliveWith) {
    const std::vector<std::string> shared = {
        "--store", conninfo_, "--reachable-window", "4", "--persist-interval", "1"};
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

    const std::string tokenLine = Ask(Socket(1), "token add roamer rw");
    ASSERT_TRUE(tokenLine.starts_with("token\t")) << tokenLine;
    const std::string token = tokenLine.substr(6, tokenLine.find('\n') - 6);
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
    const std::vector<std::string> shared = {
        "--store", conninfo_, "--reachable-window", "30", "--persist-interval", "1"};
    const std::string logA = dir_ + "/a.log";
    const std::string logB = dir_ + "/b.log";
    Server a(Args(1, shared), {}, logA);
    Server b(Args(2, shared), {}, logB);
    const auto [httpsA, udpA] = WaitForPorts(dir_ + "/port1");
    const auto [httpsB, udpB] = WaitForPorts(dir_ + "/port2");
    ASSERT_NE(httpsA, 0) << ReadFile(logA);
    ASSERT_NE(httpsB, 0) << ReadFile(logB);
    ASSERT_EQ(Post(httpsB, std::string("ID=slow-pc&KAP=") + kKap + "&WKP=" + kWkp), "Success");
    vantoro::test::Peer machine;
    ASSERT_EQ(KeepAliveUntilListed(machine, udpB, Socket(1), "slow-pc", kKap).size(), 7u)
        << ReadFile(logA);

    b.Signal(SIGSTOP);
    machine.Drain();
    const std::string failed = Ask(Socket(1), "wake slow-pc");
    b.Signal(SIGCONT);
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
    EXPECT_EQ(fromPort, udpB);
}

}  // namespace
}  // namespace vantoro::regserver
