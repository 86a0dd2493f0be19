// The stall probe: one machine keeps alive every 10 ms, each keep-alive waiting for its ack,
// while each long operation an operator can start runs against a large table: lists (API,
// admin socket, console, a console filter's last page), a machine's wake history and its
// History page with its day strips (a change of reachability for every machine), a
// schedule added beside thousands, a registration whose store write fails, and, with two
// servers on PostgreSQL, wakes routed to a frozen peer, console pages while the operators'
// table is locked, and console schedule changes while a scheduled run comes due. It fails
// when any keep-alive waits longer than 100 ms for its ack (or an operation does not do
// what it should), and prints the longest wait per operation.
//
// usage: regserver-stall-probe [--rows N] [--program PATH] [--only sqlite|postgresql]
//
// The table is written straight into the database (one bulk statement), not registered over
// HTTPS. The test command runs the short form; `--rows 1000000` is the long one, which also
// prints the server's memory (RSS) before, during and after a list.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/linux/unique_fd.h"
#include "regserver/accounts/password.h"
#include "regserver/console/pages.h"
#include "regserver/pg/operator_store_pg.h"
#include "regserver/pg/pg_store.h"
#include "regserver/store/operator_store_sqlite.h"
#include "regserver/store/registration_store.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/pg_server.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certs.h"

namespace {

using namespace vantoro::regserver;
using vantoro::regserver::test::RawRequest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKap = "Kq7Wm3Xp9Lr2Tn5V";
constexpr const char* kWkp = "Wd4Hs8Jf1Gb6Nc0M";
constexpr const char* kAkp = "Ak2Pq5Qe8Ry1Us4I";
constexpr double kBoundMs = 100;
constexpr const char* kPassword = "probe pass";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
// The sanitizers make every row several times dearer; the bound stays what it is.
constexpr long kDefaultRows = 50000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr long kDefaultRows = 50000;
#else
constexpr long kDefaultRows = 200000;
#endif
#else
constexpr long kDefaultRows = 200000;
#endif

bool g_failed = false;

void Fail(const std::string& what) {
    std::fprintf(stderr, "stall probe: %s\n", what.c_str());
    g_failed = true;
}

std::string KeepAlive(const std::string& id) {
    std::string blob =
        "\x52" + std::string(1, static_cast<char>(id.size())) + id + "\x12\x10" + kKap;
    if (blob.size() % 2 != 0) {
        blob += '\0';
    }
    return blob;
}

vantoro::UniqueFd UdpTo(int port) {
    vantoro::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// Sends `id`'s keep-alive and waits up to `wait` for the ack; true when it came.
bool KeepAliveOnce(int fd, const std::string& id, std::chrono::milliseconds wait) {
    const std::string blob = KeepAlive(id);
    if (::send(fd, blob.data(), blob.size(), 0) != static_cast<ssize_t>(blob.size())) {
        return false;
    }
    const auto end = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 16 && std::string(buffer, 16) == kAkp) {
            return true;
        }
    }
}

// One keep-alive every 10 ms, each waiting for its ack (a lost one counts as a second).
class Pinger {
  public:
    Pinger(int udpPort, std::string id) : fd_(UdpTo(udpPort)), id_(std::move(id)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Pinger() {
        stop_ = true;
        thread_.join();
    }
    struct Window {
        double longestMs = 0;
        int count = 0;
        int lost = 0;
    };
    Window Take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(window_, Window{});
    }

  private:
    void Run() {
        auto next = Clock::now();
        while (!stop_) {
            const auto sent = Clock::now();
            const bool acked = KeepAliveOnce(fd_.get(), id_, 1000ms);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            {
                const std::lock_guard lock(mutex_);
                window_.longestMs = std::max(window_.longestMs, ms);
                ++window_.count;
                window_.lost += acked ? 0 : 1;
            }
            next += 10ms;
            const auto now = Clock::now();
            if (next < now) {
                next = now;
            }
            std::this_thread::sleep_until(next);
        }
    }

    vantoro::UniqueFd fd_;
    std::string id_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Window window_;
    std::thread thread_;
};

struct Result {
    bool ok = false;
    std::string detail;
};

// Runs `operation` (in `copies` threads at once) while `pinger` keeps alive, and reports.
void Measure(Pinger& pinger, const std::string& name, int copies,
             const std::function<Result()>& operation) {
    pinger.Take();
    const auto start = Clock::now();
    std::vector<Result> results(static_cast<std::size_t>(copies));
    std::vector<std::thread> threads;
    for (int i = 0; i < copies; ++i) {
        threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = operation(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A stall that outlasts the operation still shows.
    std::this_thread::sleep_for(300ms);
    const Pinger::Window w = pinger.Take();
    const bool ok =
        std::all_of(results.begin(), results.end(), [](const Result& r) { return r.ok; });
    std::printf("%-34s %8.1f ms longest ack wait (%d keep-alives, %d lost)  %6.1f s  %s\n",
                name.c_str(), w.longestMs, w.count, w.lost, seconds,
                ok ? results[0].detail.c_str() : "FAILED");
    std::fflush(stdout);
    for (const Result& r : results) {
        if (!r.ok) {
            Fail(name + ": " + r.detail);
        }
    }
    if (w.longestMs > kBoundMs) {
        Fail(name + ": a keep-alive waited " + std::to_string(w.longestMs) + " ms for its ack");
    }
}

struct Command {
    int status = -1;
    std::string out;
};

Command Run(const std::string& line) {
    Command result;
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[65536];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// One HTTPS request to 127.0.0.1:`port`; the raw reply ("" when the connection failed).
std::string Https(const std::string& caFile, int port, const std::string& request) {
    auto ctx = vantoro::regserver::test::MakeClientContext(caFile);
    vantoro::regserver::test::TlsClient client(ctx.get(), static_cast<std::uint16_t>(port));
    if (!client.Handshake() || !client.Send(request)) {
        return {};
    }
    bool closed = false;
    return client.ReadAll(300s, closed);
}

std::string Get(const std::string& target, const std::string& header) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + header +
           "\r\n";
}

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The probe's operator, as `operator add` would store it.
StoredOperator ProbeOperator() {
    StoredOperator op;
    op.name = "probe";
    op.passwordHash = HashPassword(kPassword).value_or("");
    op.createdAt = static_cast<std::int64_t>(std::time(nullptr));
    return op;
}

// A console session from a real login: its Cookie header, "" when the login failed.
std::string ConsoleLogin(const std::string& caFile, int port) {
    const std::string login = Https(caFile, port,
                                    vantoro::regserver::test::RawRequest(
                                        "POST", "/admin/login", "application/x-www-form-urlencoded",
                                        "name=probe&password=probe+pass&code="));
    const std::size_t cookieAt = login.find("vantoro_session=");
    if (cookieAt == std::string::npos) {
        Fail("console login: " + login.substr(0, 200));
        return {};
    }
    return "Cookie: " + login.substr(cookieAt, login.find(';', cookieAt) - cookieAt) + "\r\n";
}

// The form token on a page of the console.
std::string CsrfOf(const std::string& page) {
    const std::string field = "name=\"csrf\" value=\"";
    const std::size_t at = page.find(field);
    return at == std::string::npos ? std::string() : page.substr(at + field.size(), 64);
}

bool Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        Fail(sql.substr(0, 60) + ": " + (message ? message : "?"));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// `rows` machines "probe-machine-NNNNNNNN", a wake history, thousands of schedules, the
// keep-alive machine and an operator, straight into a new database file.
bool FillSqlite(const std::string& path, long rows) {
    std::string error;
    {
        auto machines = RegistrationStore::Open(path, error);
        auto operators = machines ? SqliteOperatorStore::Open(path, error) : std::nullopt;
        if (!operators) {
            Fail("cannot make " + path + ": " + error);
            return false;
        }
        if (operators->AddOperator(ProbeOperator(), error) != OperatorStore::Change::Done) {
            Fail("cannot add the operator: " + error);
            return false;
        }
    }
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    const std::string n = std::to_string(rows);
    const std::string series =
        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g"
        " WHERE n < ";
    return Exec(db.get(), "BEGIN") &&
           Exec(db.get(), series + n +
                              ") INSERT INTO registrations (id, kap, wkp, akp, registered_at)"
                              " SELECT CAST(printf('probe-machine-%08d', n) AS BLOB), '" +
                              kKap + "', '" + kWkp + "', '" + kAkp +
                              "', strftime('%s','now') FROM g") &&
           Exec(db.get(), std::string("INSERT INTO registrations (id, kap, wkp, akp,"
                                      " registered_at) VALUES (CAST('probe-alive' AS BLOB), '") +
                              kKap + "', '" + kWkp + "', '" + kAkp +
                              "', strftime('%s','now')), (CAST('probe-mover' AS BLOB), '" + kKap +
                              "', '" + kWkp + "', '" + kAkp + "', strftime('%s','now'))") &&
           // A hundred wakes each for a thousand machines and the keep-alive one.
           Exec(db.get(), series +
                              "100100) INSERT INTO wake_history (machine, requested_by, who,"
                              " requested_at, result, message, sent) SELECT CASE WHEN n > 100000"
                              " THEN CAST('probe-alive' AS BLOB) ELSE"
                              " CAST(printf('probe-machine-%08d', n % 1000 + 1) AS BLOB) END,"
                              " 'token', 'probe', strftime('%s','now') * 1000 - n, 'sent',"
                              " 'probe', '' FROM g") &&
           // A change of reachability for every machine, and two thousand over the last
           // week for the keep-alive one.
           Exec(db.get(), series + n +
                              ") INSERT INTO reach_history (machine, at, state) SELECT"
                              " CAST(printf('probe-machine-%08d', n) AS BLOB),"
                              " strftime('%s','now') * 1000 - n, 'reachable' FROM g") &&
           Exec(db.get(), series +
                              "2000) INSERT INTO reach_history (machine, at, state) SELECT"
                              " CAST('probe-alive' AS BLOB), strftime('%s','now') * 1000 -"
                              " (2001 - n) * 300000, CASE WHEN n % 2 = 0 THEN 'reachable' ELSE"
                              " 'silent' END FROM g") &&
           Exec(db.get(), series +
                              "5000) INSERT INTO wake_schedules (machine, days, minute, zone,"
                              " created_at, handled_until) SELECT"
                              " CAST(printf('probe-machine-%08d', n) AS BLOB), 127, n % 1440,"
                              " 'Europe/Berlin', strftime('%s','now'), strftime('%s','now')"
                              " FROM g") &&
           Exec(db.get(), "COMMIT");
}

bool FillPostgres(const std::string& conninfo, long rows) {
    std::string error;
    if (!PgStore::Open(conninfo, error)) {
        Fail("cannot make the PostgreSQL tables: " + error);
        return false;
    }
    const auto operators = PgOperatorStore::Open(conninfo, error);
    if (!operators ||
        operators->AddOperator(ProbeOperator(), error) != OperatorStore::Change::Done) {
        Fail("cannot add the operator: " + error);
        return false;
    }
    PgConnection conn = OpenPgConnection(conninfo, "stall-probe", false, error);
    if (!conn) {
        Fail(error);
        return false;
    }
    const std::string sql =
        std::string(
            "INSERT INTO registrations (id, kap, wkp, akp, registered_at) SELECT"
            " convert_to('probe-machine-' || lpad(g::text, 8, '0'), 'UTF8'), '") +
        kKap + "', '" + kWkp + "', '" + kAkp +
        "', extract(epoch from now())::bigint FROM generate_series(1, " + std::to_string(rows) +
        ") g UNION ALL SELECT convert_to(name, 'UTF8'), '" + kKap + "', '" + kWkp + "', '" + kAkp +
        "', extract(epoch from now())::bigint FROM (VALUES ('probe-alive'), ('probe-held')) "
        "v(name)";
    PgResult r(PQexec(conn.get(), sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        Fail(std::string("bulk insert: ") + PQerrorMessage(conn.get()));
        return false;
    }
    return true;
}

// A server loading a large table takes a while before it listens: up to two minutes.
std::pair<int, int> PortsOf(const std::string& portFile) {
    for (int i = 0; i < 4; ++i) {
        const auto ports = vantoro::test::WaitForPorts(portFile);
        if (ports.second != 0) {
            return ports;
        }
    }
    return {0, 0};
}

class Server : public vantoro::test::ServerProcess {
  public:
    Server(const std::vector<std::string>& args, const std::string& logFile)
        : ServerProcess(args, {}, logFile, SIGTERM) {}
};

struct Setup {
    std::string program;
    std::string dir;
    std::string ca;
    std::string cert;
    std::string key;
    std::vector<std::string> user;
};

std::vector<std::string> ServerArgs(const Setup& s, const std::string& tag,
                                    const std::string& store, const char* threads = "2") {
    std::vector<std::string> args = {s.program,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--udp-listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     s.cert,
                                     "--key",
                                     s.key,
                                     "--db",
                                     s.dir + "/db-" + tag + "/reg.db",
                                     "--port-file",
                                     s.dir + "/port-" + tag,
                                     "--admin-socket",
                                     s.dir + "/run-" + tag + "/admin.sock",
                                     "--threads",
                                     threads};
    if (!store.empty()) {
        args.insert(args.end(), {"--store", store});
    }
    args.insert(args.end(), s.user.begin(), s.user.end());
    return args;
}

void HandToServiceUser(const Setup& s) {
    if (s.user.empty()) {
        return;
    }
    const passwd* pw = ::getpwnam("nobody");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(s.dir)) {
        ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    ::chown(s.dir.c_str(), pw->pw_uid, pw->pw_gid);
}

std::string TokenOf(const Setup& s, const std::string& admin, const std::string& args) {
    const Command added = Run(s.program + " token add " + args + " --admin-socket " + admin);
    if (added.status != 0) {
        Fail("token add: " + added.out);
        return {};
    }
    return added.out.substr(0, added.out.find('\n'));
}

void SqlitePhase(const Setup& s, long rows) {
    const std::string db = s.dir + "/db-a/reg.db";
    std::filesystem::create_directories(s.dir + "/db-a");
    if (!FillSqlite(db, rows)) {
        return;
    }
    HandToServiceUser(s);
    Server server(ServerArgs(s, "a", ""), s.dir + "/a.log");
    const auto [https, udp] = PortsOf(s.dir + "/port-a");
    if (udp == 0) {
        Fail("the SQLite server did not start (log in " + s.dir + "/a.log)");
        return;
    }
    const std::string admin = s.dir + "/run-a/admin.sock";
    const std::string reader =
        "Authorization: Bearer " + TokenOf(s, admin, "reader --read-only") + "\r\n";
    const std::string cookie = ConsoleLogin(s.ca, https);
    Pinger pinger(udp, "probe-alive");
    const long all = rows + 2;
    Measure(pinger, "idle", 1, [] {
        std::this_thread::sleep_for(1s);
        return Result{true, "-"};
    });
    const long rssBefore = RssKb(server.Pid());
    std::atomic<long> rssDuring{0};
    std::atomic<bool> listing{true};
    std::thread sampler([&] {
        while (listing) {
            rssDuring = std::max(rssDuring.load(), RssKb(server.Pid()));
            std::this_thread::sleep_for(50ms);
        }
    });
    Measure(pinger, "admin list (the command)", 1, [&] {
        const Command list = Run(s.program + " list --admin-socket " + admin);
        const std::size_t lines = Count(list.out, "\n");
        return Result{list.status == 0 && lines == static_cast<std::size_t>(all + 1),
                      std::to_string(lines - 1) + " machines, " +
                          std::to_string(list.out.size() / 1000000) + " MB"};
    });
    listing = false;
    sampler.join();
    std::this_thread::sleep_for(2s);
    std::printf(
        "server memory (RSS) at %ld rows: before a list %ld MB, during %ld MB, after %ld MB\n", all,
        rssBefore / 1024, rssDuring.load() / 1024, RssKb(server.Pid()) / 1024);
    Measure(pinger, "admin list x2 at once", 2, [&] {
        const Command list = Run(s.program + " list --admin-socket " + admin);
        const std::size_t lines = Count(list.out, "\n");
        return Result{list.status == 0 && lines == static_cast<std::size_t>(all + 1),
                      std::to_string(lines - 1) + " machines"};
    });
    Measure(pinger, "API list x2 at once", 2, [&] {
        const std::string reply = Https(s.ca, https, Get("/api/v1/machines", reader));
        const std::string body = vantoro::regserver::test::ResponseBody(reply);
        const std::size_t listed = Count(body, "{\"id\":");
        return Result{
            vantoro::regserver::test::ResponseStatus(reply) == 200 &&
                listed == static_cast<std::size_t>(all) && body.ends_with("]}\n"),
            std::to_string(listed) + " machines, " + std::to_string(body.size() / 1000000) + " MB"};
    });
    Measure(pinger, "console page 3", 1, [&] {
        const std::string reply = Https(s.ca, https, Get("/admin/?page=3", cookie));
        return Result{vantoro::regserver::test::ResponseStatus(reply) == 200 &&
                          reply.find("probe-machine-00000201") != std::string::npos,
                      "page 3 shown"};
    });
    Measure(pinger, "console history page", 1, [&] {
        const std::string reply =
            Https(s.ca, https, Get("/admin/history?id=70726f62652d616c697665", cookie));
        return Result{vantoro::regserver::test::ResponseStatus(reply) == 200 &&
                          Count(reply, "<svg") == 2 && Count(reply, "<tr><td>") == 100,
                      "2 strips, 100 wakes"};
    });
    // Filtered, the last page: every machine but two starts with the filter, so a page that
    // read the rows before its own would read them all.
    Measure(pinger, "console page, filtered, last", 1, [&] {
        const std::string last = "probe-machine-" +
                                 std::string(8 - std::to_string(rows).size(), '0') +
                                 std::to_string(rows);
        const long pages = (rows + 99) / 100;
        const std::string reply = Https(
            s.ca, https, Get("/admin/?q=probe-machine-0&page=" + std::to_string(pages), cookie));
        const std::string counted = "Page " + std::to_string(pages) + " of " +
                                    std::to_string(pages) + " (" + std::to_string(rows) +
                                    " machines)";
        return Result{
            vantoro::regserver::test::ResponseStatus(reply) == 200 &&
                reply.find(last) != std::string::npos && reply.find(counted) != std::string::npos,
            "page " + std::to_string(pages) + " shown, " + std::to_string(rows) + " counted"};
    });
    Measure(pinger, "list --history", 1, [&] {
        const Command history =
            Run(s.program + " list --history probe-alive --admin-socket " + admin);
        return Result{history.status == 0 && Count(history.out, "\n") == 101,
                      std::to_string(Count(history.out, "\n") - 1) + " wakes"};
    });
    Measure(pinger, "schedule added beside 5000", 1, [&] {
        const Command added = Run(s.program +
                                  " schedule add probe-alive --days daily --at 06:30"
                                  " --zone Europe/Berlin --admin-socket " +
                                  admin);
        return Result{added.status == 0, added.out.substr(0, added.out.find('\n'))};
    });
    // Another process holds the database's write lock: the registration's commit and the
    // endpoint write of a machine that moved both fail after the store's wait.
    Measure(pinger, "store writes failing", 1, [&] {
        sqlite3* raw = nullptr;
        sqlite3_open(db.c_str(), &raw);
        const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> lock(raw, sqlite3_close);
        if (!Exec(lock.get(), "BEGIN EXCLUSIVE")) {
            return Result{false, "the lock could not be taken"};
        }
        const vantoro::UniqueFd mover = UdpTo(udp);
        KeepAliveOnce(mover.get(), "probe-mover", 500ms);
        const std::string reply =
            Https(s.ca, https,
                  RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded",
                             std::string("ID=probe-new&KAP=") + kKap + "&WKP=" + kWkp));
        Exec(lock.get(), "ROLLBACK");
        const std::string answer = vantoro::regserver::test::ResponseBody(reply);
        return Result{!answer.empty() && answer.find("Success") == std::string::npos,
                      "registration answered: " + answer.substr(0, answer.find('\n'))};
    });
}

void PostgresPhase(const Setup& s, long rows) {
    std::string error;
    vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
    const std::string conninfo = pg ? pg->NewDatabase(error) : std::string();
    if (conninfo.empty()) {
        Fail("PostgreSQL: " + error);
        return;
    }
    if (!FillPostgres(conninfo, rows)) {
        return;
    }
    std::filesystem::create_directories(s.dir + "/db-pg-a");
    std::filesystem::create_directories(s.dir + "/db-pg-b");
    HandToServiceUser(s);
    // A has one I/O thread, as on a one-core machine: whatever the console's strand waits
    // for (a stalled store, a lock) holds the keep-alives too.
    Server a(ServerArgs(s, "pg-a", conninfo, "1"), s.dir + "/pg-a.log");
    Server b(ServerArgs(s, "pg-b", conninfo), s.dir + "/pg-b.log");
    const auto [httpsA, udpA] = PortsOf(s.dir + "/port-pg-a");
    const int udpB = PortsOf(s.dir + "/port-pg-b").second;
    if (udpA == 0 || udpB == 0) {
        Fail("a PostgreSQL server did not start (logs in " + s.dir + ")");
        return;
    }
    const std::string waker =
        "Authorization: Bearer " + TokenOf(s, s.dir + "/run-pg-a/admin.sock", "waker") + "\r\n";
    // The held machine keeps alive with B, which writes down that it holds it.
    const vantoro::UniqueFd held = UdpTo(udpB);
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        heard = KeepAliveOnce(held.get(), "probe-held", 200ms);
    }
    if (!heard) {
        Fail("server B never acknowledged the held machine");
        return;
    }
    std::this_thread::sleep_for(1s);
    Pinger pinger(udpA, "probe-alive");
    Measure(pinger, "idle (two servers)", 1, [] {
        std::this_thread::sleep_for(1s);
        return Result{true, "-"};
    });
    b.Signal(SIGSTOP);
    Measure(pinger, "routed wake x4, peer frozen", 4, [&] {
        const std::string reply =
            Https(s.ca, httpsA,
                  "POST /api/v1/machines/probe-held/wake HTTP/1.1\r\nHost: localhost\r\n"
                  "Connection: close\r\nContent-Length: 0\r\n" +
                      waker + "\r\n");
        const std::string body = vantoro::regserver::test::ResponseBody(reply);
        return Result{vantoro::regserver::test::ResponseStatus(reply) == 503 &&
                          body.find("did not take the wake") != std::string::npos,
                      "503: the frozen server did not take it"};
    });
    b.Signal(SIGCONT);
    const std::string cookie = ConsoleLogin(s.ca, httpsA);
    // Another session holds the operators table: the console's read of the session's
    // operator waits for it, and the page comes once it is let go.
    // Two at once: the server has two I/O threads.
    std::string lockError;
    PgConnection locker = OpenPgConnection(conninfo, "stall-probe-lock", false, lockError);
    PgResult locked(PQexec(locker.get(), "BEGIN; LOCK TABLE operators IN ACCESS EXCLUSIVE MODE"));
    if (PQresultStatus(locked.get()) != PGRES_COMMAND_OK) {
        Fail("the operators table could not be locked: " + lockError);
        return;
    }
    std::thread unlock([&locker] {
        std::this_thread::sleep_for(3s);
        PgResult(PQexec(locker.get(), "ROLLBACK"));
    });
    Measure(pinger, "console page x2, operators locked", 2, [&] {
        const auto asked = Clock::now();
        const std::string reply = Https(s.ca, httpsA, Get("/admin/", cookie));
        const double took = std::chrono::duration<double>(Clock::now() - asked).count();
        return Result{vantoro::regserver::test::ResponseStatus(reply) == 200 &&
                          reply.find("probe-machine-00000001") != std::string::npos,
                      "page shown after " + std::to_string(took).substr(0, 4) + " s"};
    });
    unlock.join();
    // A schedule of the held machine comes due at the start of a minute while B is frozen:
    // its wake waits for B; a schedule change from the console meanwhile.
    const std::string adminA = s.dir + "/run-pg-a/admin.sock";
    const auto now = std::chrono::system_clock::now();
    const auto due = std::chrono::ceil<std::chrono::minutes>(now + 5s);
    const std::time_t dueTime = std::chrono::system_clock::to_time_t(due);
    std::tm dueTm{};
    ::gmtime_r(&dueTime, &dueTm);
    char at[8];
    std::snprintf(at, sizeof at, "%02d:%02d", dueTm.tm_hour, dueTm.tm_min);
    const Command scheduled = Run(s.program + " schedule add probe-held --days daily --at " + at +
                                  " --zone UTC --admin-socket " + adminA);
    if (scheduled.status != 0) {
        Fail("schedule add: " + scheduled.out);
        return;
    }
    const std::string alive = HexOf("probe-alive");
    const std::string csrf = CsrfOf(Https(s.ca, httpsA, Get("/admin/history?id=" + alive, cookie)));
    // The held machine stays B's, and B is frozen only just before the run: A routes the
    // wake to B and waits (unless it already counts B as out of touch or gone).
    while (std::chrono::system_clock::now() < due - 2s) {
        KeepAliveOnce(held.get(), "probe-held", 200ms);
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_until(due - 100ms);
    b.Signal(SIGSTOP);
    std::this_thread::sleep_until(due + 300ms);
    Measure(pinger, "console schedule add x2, wake held", 2, [&] {
        const std::string form = "csrf=" + csrf + "&id=" + alive + "&day=mon&at=07%3A30&zone=UTC";
        const std::string reply =
            Https(s.ca, httpsA,
                  "POST /admin/schedule/add HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n" + cookie + "\r\n" + form);
        return Result{vantoro::regserver::test::ResponseStatus(reply) == 303, "303: added"};
    });
    b.Signal(SIGCONT);
    // The run's line comes once its routed wake is answered or given up (a few seconds after
    // the run on a loaded machine): look for it, every 200 ms for at most 20 s.
    std::string logText;
    std::size_t ran = std::string::npos;
    for (int i = 0; i < 100 && ran == std::string::npos; ++i) {
        std::this_thread::sleep_for(200ms);
        std::ifstream logA(s.dir + "/pg-a.log");
        logText.assign(std::istreambuf_iterator<char>(logA), std::istreambuf_iterator<char>());
        ran = logText.find(" of probe-held: ");
    }
    const std::size_t line = ran == std::string::npos ? 0 : logText.rfind('\n', ran) + 1;
    const std::string outcome = ran == std::string::npos
                                    ? std::string()
                                    : logText.substr(line, logText.find('\n', ran) - line);
    // Whether A routed that wake to B and waited depends on how long A has heard nothing
    // from B (out of touch, then gone): shown, not judged.
    std::printf("the held machine's schedule, due %s: %s\n", at, outcome.c_str());
    if (ran == std::string::npos) {
        Fail("the held machine's schedule did not run (log in " + s.dir + "/pg-a.log)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Setup s;
    s.program = VANTORO_REGSERVER_PROGRAM;
    long rows = kDefaultRows;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rows") {
            rows = std::max(1000L, std::atol(argv[i + 1]));
        } else if (option == "--program") {
            s.program = argv[i + 1];
        } else if (option == "--only") {
            only = argv[i + 1];
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(077);
    s.dir = vantoro::test::MakeTempDir("stall-probe");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(s.dir + "/certs", &error);
    if (!certs) {
        std::fprintf(stderr, "stall probe: %s\n", error.c_str());
        return 1;
    }
    s.ca = certs->caCert;
    s.cert = certs->server.cert;
    s.key = certs->server.key;
    ::chmod(s.key.c_str(), 0600);
    if (::geteuid() == 0) {
        if (::getpwnam("nobody") == nullptr) {
            std::fprintf(stderr, "stall probe: no user nobody to run the servers as\n");
            return 1;
        }
        s.user = {"--user", "nobody"};
    }
    std::printf("stall probe: %ld machines, bound %.0f ms, server %s\n", rows, kBoundMs,
                s.program.c_str());
    if (only != "postgresql") {
        SqlitePhase(s, rows);
    }
    if (only != "sqlite") {
        PostgresPhase(s, rows);
    }
    if (!g_failed) {
        std::error_code ignored;
        std::filesystem::remove_all(s.dir, ignored);
    } else {
        std::fprintf(stderr, "stall probe: FAILED (servers' logs in %s)\n", s.dir.c_str());
    }
    return g_failed ? 1 : 0;
}
