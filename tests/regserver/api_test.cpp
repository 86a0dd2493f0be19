// The JSON API over real HTTPS on loopback, with tokens made by the real `vantoro-regserver
// token` commands through the admin socket; the whole of it on SQLite and on the stores in
// memory alike. Also the operator store's own contract, on both engines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "regserver/admin/admin_socket.h"
#include "regserver/api/api.h"
#include "regserver/api/token_commands.h"
#include "regserver/api/tokens.h"
#include "regserver/audit/audit_log.h"
#include "regserver/history/history_commands.h"
#include "regserver/history/wake_history.h"
#include "regserver/history/watched_store.h"
#include "regserver/https/server.h"
#include "regserver/store/operator_store_sqlite.h"
#include "tests/regserver/memory_operator_store.h"
#include "tests/regserver/memory_store.h"
#include "tests/regserver/rendezvous_support.h"
#include "tests/regserver/tls_client.h"

namespace vantoro::regserver::test {
namespace {

namespace json = boost::json;

// Checks the JSON API end to end. SetUp wires the chosen engine's stores, the tokens, an HTTPS
// server on a free loopback port and the wake history with a clock the test can move. It adds the
// watched store, the rendezvous, the admin socket with token and history commands, the audit log
// and the bounded lists, then mounts the API and serves. Tests make tokens by running the real
// program's token commands and call the API over fresh TLS connections through Request. Every
// ApiTest runs on both engines; ApiLimitTest swaps in a tight rate limit.
constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";
constexpr char kAkp[] = "Ak2Pq5Qe8Ry1Us4I";
constexpr char kQuietKap[] = "Qq1Qq2Qq3Qq4Qq5Q";
constexpr char kQuietWkp[] = "Rr1Rr2Rr3Rr4Rr5R";

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CommandResult {
    int status = -1;
    std::string out;  // standard output alone
    std::string err;
};

// Standard error goes to errFile, which each call truncates. It is read only after pclose has
// reaped the child, so it holds all of this command's error output.
CommandResult RunCommand(const std::string& args, const std::string& errFile) {
    const std::string cmd = std::string(VANTORO_REGSERVER_PROGRAM) + " " + args + " 2>" + errFile;
    CommandResult result;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = Slurp(errFile);
    return result;
}

// A parsed HTTP reply; headers keep the order and case in which they were sent.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Returns the first header with exactly this name, or an empty string when none; Has tells an
    // empty value apart from a missing header.
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return {};
    }
    bool Has(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return true;
            }
        }
        return false;
    }
};

// Header lines run up to the blank line, and when none is found, substr(0, npos) takes the whole
// reply. A value starts two bytes after the first colon, which assumes one space; lines without a
// colon are skipped.
Reply ParseReply(const std::string& raw) {
    Reply r;
    r.status = ResponseStatus(raw);
    const std::size_t end = raw.find("\r\n\r\n");
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    std::getline(lines, line);  // status line
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    r.body = ResponseBody(raw);
    return r;
}

// Which engine keeps machines and tokens: the two must behave alike.
enum class Engine { Sqlite, Memory };

// Suffixes each instantiated test's name with its engine.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Memory";
}

class ApiTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        // Ignored, so a write on a connection the peer has closed returns an error instead of
        // killing the test process.
        signal(SIGPIPE, SIG_IGN);
        dir_ = vantoro::test::MakeTempDir("api");
        std::string error;
        const auto certs = vantoro::test::MakeTestCerts(dir_ + "/certs", &error);
        ASSERT_TRUE(certs) << error;
        caFile_ = certs->caCert;
        // Both SQLite stores open the same database file; the memory stores share nothing.
        if (GetParam() == Engine::Sqlite) {
            auto machines = RegistrationStore::Open(dir_ + "/reg.db", error);
            ASSERT_TRUE(machines) << error;
            machines_ = std::make_unique<RegistrationStore>(std::move(*machines));
            auto operators = SqliteOperatorStore::Open(dir_ + "/reg.db", error);
            ASSERT_TRUE(operators) << error;
            operators_ = std::make_unique<SqliteOperatorStore>(std::move(*operators));
        } else {
            machines_ = std::make_unique<MemoryStore>();
            operators_ = std::make_unique<MemoryOperatorStore>();
        }
        ASSERT_TRUE(log_.OpenFile(dir_ + "/server.log", error)) << error;
        tokens_.emplace(*operators_);
        // Tokens works from what Load read, so later direct changes to operators_ need another
        // Load.
        tokens_->Load();
        server_.emplace(log_);
        ServerConfig config;
        config.host = "127.0.0.1";
        // Port 0 lets the system choose; Port() tells the tests which port it took.
        config.port = 0;
        config.certFile = certs->server.cert;
        config.keyFile = certs->server.key;
        ASSERT_TRUE(server_->Listen(config, error)) << error;
        // The history's clock is real time plus offsetMs_, so a test can move it past the window
        // without waiting.
        history_.emplace(*operators_, server_->Io(), log_, HistoryOptions{},
                         [this] { return NowMs() + offsetMs_.load(); });
        // Registrations and withdrawals pass through watched_, which tells the history that a
        // machine came back and how.
        watched_.emplace(*machines_, [this](const std::string& id, const std::string& how) {
            history_->Returned(id, how);
        });
        rendezvous_.emplace(server_->Io(), *watched_);
        RendezvousConfig rendezvousConfig = RunningRendezvous::Defaults();
        // 50 ms between a wake's repeated datagrams. Each datagram sent is reported to the history
        // by its machine's ID.
        rendezvousConfig.wakeSpacing = 50ms;
        rendezvousConfig.wakeSent = [this](const std::string& id, const UdpEndpoint&) {
            history_->DatagramSent(id);
        };
        ASSERT_TRUE(rendezvous_->Start(rendezvousConfig, error)) << error;
        socketPath_ = dir_ + "/run/admin.sock";
        // The admin socket carries the token and history commands that the spawned programs use;
        // it is started before the server serves.
        admin_.emplace(server_->Io(), *rendezvous_);
        audit_.emplace(*operators_, log_);
        admin_->AddCommands(TokenCommands(*tokens_, log_, &*audit_));
        admin_->AddCommands(HistoryCommands(*history_));
        ASSERT_TRUE(admin_->Start(socketPath_, error)) << error;
        ApiPorts ports;
        // Also kept in lists_, so tests can take turns directly and fill the bound of
        // kListsAtOnce.
        ports.lists = lists_ = std::make_shared<MachineLists>(
            [this](const std::string& from, std::size_t limit) {
                return rendezvous_->Page(from, limit);
            },
            kListsAtOnce);
        // Every API wake goes through the history, recorded under the kind "token" with the value
        // the API passes. The history then calls the rendezvous to send it.
        ports.wake = [this](const std::string& id, const std::string& token) {
            return history_->Wake(id, {"token", token}, [this](const std::string& which) {
                return rendezvous_->Wake(which);
            });
        };
        ports.history = &*history_;
        api_.emplace(*tokens_, log_, std::move(ports), Options());
        ASSERT_TRUE(api_->Mount(*server_));
        ASSERT_TRUE(server_->Serve(*watched_, error)) << error;
        // Set last, so TearDown only stops what a SetUp that ran to the end had started.
        serving_ = true;
    }

    void TearDown() override {
        // Admin and rendezvous stop on the server's loop, and the wait ensures that has happened
        // before the server stops.
        if (serving_) {
            std::promise<void> done;
            boost::asio::post(server_->Io(), [&] {
                if (admin_) {
                    admin_->Stop();
                }
                if (rendezvous_) {
                    rendezvous_->Stop();
                }
                done.set_value();
            });
            done.get_future().wait();
            server_->Stop();
        }
        // Reset from the users down: each of these refers to ones reset after it or to the stores.
        admin_.reset();
        rendezvous_.reset();
        watched_.reset();
        history_.reset();  // its timer is on the server's loop
        server_.reset();
    }

    // Virtual so that ApiLimitTest can set its own limit; SetUp reads it once, when it builds the
    // API.
    virtual ApiOptions Options() const {
        ApiOptions options;
        options.rateBurst = 1000;  // these tests are not about the limit
        return options;
    }

    // An ASSERT here ends only this helper: the failure is recorded and the test continues.
    void Register(const std::string& id, const std::string& kap, const std::string& wkp,
                  std::optional<std::string> akp) {
        std::string error;
        ASSERT_EQ(machines_->Register(Reg(id, kap, wkp, akp), error), MachineStore::Outcome::Stored)
            << error;
    }

    // Runs a token subcommand against this fixture's admin socket, with standard error sent to
    // cmd.err.
    CommandResult Token(const std::string& args) {
        return RunCommand("token " + args + " --admin-socket " + socketPath_, dir_ + "/cmd.err");
    }

    // A new token's secret, from the first line of `token add`'s standard output.
    std::string AddToken(const std::string& args) {
        // The secret is vtk_ followed by 64 lowercase hex digits, alone on its line. Each one is
        // kept in secrets_ for the leak checks.
        const CommandResult r = Token("add " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("vtk_[0-9a-f]{64}\n"))) << r.out;
        secrets_.push_back(r.out.substr(0, r.out.find('\n')));
        return secrets_.back();
    }

    // Each request opens its own TLS connection, checked against the test CA, and asks for it to
    // be closed, so ReadAll gets the whole reply within 5 s. extra must be whole header lines
    // ending in CRLF. A POST carries an empty body.
    Reply Request(const std::string& method, const std::string& target,
                  const std::optional<std::string>& token, const std::string& extra = {}) {
        auto ctx = MakeClientContext(caFile_);
        TlsClient client(ctx.get(), static_cast<std::uint16_t>(server_->Port()));
        EXPECT_TRUE(client.Handshake());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                              "Connection: close\r\n" + extra;
        if (token) {
            request += "Authorization: Bearer " + *token + "\r\n";
        }
        if (method == "POST") {
            request += "Content-Length: 0\r\n";
        }
        request += "\r\n";
        EXPECT_TRUE(client.Send(request));
        bool closed = false;
        return ParseReply(client.ReadAll(5s, closed));
    }

    std::string dir_;
    std::string caFile_;
    std::string socketPath_;
    std::unique_ptr<MachineStore> machines_;
    std::unique_ptr<OperatorStore> operators_;
    Log log_;
    std::optional<Tokens> tokens_;
    // Wall-clock milliseconds, the base of the history's clock.
    static std::int64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // The history's clock runs with real time, and is put forward by hand past the window.
    std::atomic<std::int64_t> offsetMs_{0};
    std::optional<WakeHistory> history_;
    std::optional<AuditLog> audit_;
    std::optional<WatchedStore> watched_;
    std::optional<RegServer> server_;
    std::optional<Rendezvous> rendezvous_;
    std::optional<AdminSocket> admin_;
    std::optional<ApiSite> api_;
    // Two lists at once; the test of the bound takes both turns.
    static constexpr std::size_t kListsAtOnce = 2;
    std::shared_ptr<MachineLists> lists_;
    std::vector<std::string> secrets_;
    bool serving_ = false;
};

// Refusals first: each is checked for a JSON body, no cookie, and a Bearer challenge only on 401.
// Then come the two wakes that are allowed.
TEST_P(ApiTest, EveryStatusForEveryKindOfToken) {
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    // quiet has no ack key and never sends a keep-alive, so its wake is refused as unreachable.
    Register("quiet", kQuietKap, kQuietWkp, std::nullopt);
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), rendezvous_->LocalEndpoint());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    const std::string peerEndpoint = "127.0.0.1:" + std::to_string(peer.Local().port());

    const std::string full = AddToken("full");
    const std::string readOnly = AddToken("reader --read-only");
    const std::string scoped = AddToken("only-pc-1 --machine pc-1");
    // Well-formed, but never issued.
    const std::string wrong = "vtk_" + std::string(64, '0');

    struct Case {
        std::string what;
        std::optional<std::string> token;
        std::string method;
        std::string target;
        int status;
        std::string error;  // the JSON body's "error", "" when none
    };
    // A token limited to pc-1 gets 403 for nobody just as for quiet, not 404, so scope is checked
    // before whether the machine exists. %zz is not a valid escape, hence 400.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, "GET", "/api/v1/machines", 401, "unauthorized"},
        {"wrong token", wrong, "GET", "/api/v1/machines", 401, "unauthorized"},
        {"wrong token wakes", wrong, "POST", "/api/v1/machines/pc-1/wake", 401, "unauthorized"},
        {"list", full, "GET", "/api/v1/machines", 200, ""},
        {"read-only lists", readOnly, "GET", "/api/v1/machines", 200, ""},
        {"unknown machine", full, "POST", "/api/v1/machines/nobody/wake", 404, "unknown machine"},
        {"unreachable", full, "POST", "/api/v1/machines/quiet/wake", 409, "unreachable"},
        {"read-only wakes", readOnly, "POST", "/api/v1/machines/pc-1/wake", 403, "forbidden"},
        {"out of scope", scoped, "POST", "/api/v1/machines/quiet/wake", 403, "forbidden"},
        {"out of scope, unknown", scoped, "POST", "/api/v1/machines/nobody/wake", 403, "forbidden"},
        {"wake by GET", full, "GET", "/api/v1/machines/pc-1/wake", 405, "method not allowed"},
        {"list by POST", full, "POST", "/api/v1/machines", 405, "method not allowed"},
        {"no such path", full, "GET", "/api/v1/nothing", 404, "not found"},
        {"other version", full, "GET", "/api/v2/machines", 404, "not found"},
        {"broken escape", full, "POST", "/api/v1/machines/pc%zz/wake", 400, "bad request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = Request(c.method, c.target, c.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_FALSE(r.Has("Set-Cookie"));
        const json::value body = json::parse(r.body);
        if (c.error.empty()) {
            EXPECT_FALSE(body.as_object().contains("error")) << r.body;
        } else {
            EXPECT_EQ(body.at("error").as_string(), c.error) << r.body;
        }
        if (c.status == 401) {
            EXPECT_EQ(r.Header("WWW-Authenticate").rfind("Bearer realm=", 0), 0u)
                << r.Header("WWW-Authenticate");
        } else {
            EXPECT_FALSE(r.Has("WWW-Authenticate"));
        }
        if (c.what == "unreachable") {
            EXPECT_NE(body.at("reason").as_string().find("quiet"), json::string::npos) << r.body;
            // With no keep-alive ever received, seconds_silent is null rather than a number.
            EXPECT_TRUE(body.at("seconds_silent").is_null()) << r.body;
        }
    }
    // No refusal above sent a thing: the peer has had nothing since its acknowledgement.
    EXPECT_EQ(peer.Receive(200ms), std::nullopt);

    // The two wakes that go out: by the full token, and by the one limited to pc-1.
    for (const std::string& token : {full, scoped}) {
        const Reply r = Request("POST", "/api/v1/machines/pc-1/wake", token);
        ASSERT_EQ(r.status, 202) << r.body;
        const json::value body = json::parse(r.body);
        EXPECT_EQ(body.at("id").as_string(), "pc-1");
        EXPECT_EQ(body.at("endpoint").as_string(), peerEndpoint) << r.body;
        EXPECT_EQ(peer.Receive(), std::string(kWkp));
    }
}

TEST_P(ApiTest, MachinesAnswerAsDocumentedAndOnlyWithinTheTokensScope) {
    // before and after bracket the registration in whole seconds, and seen follows the keep-alive.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    Register("no ack", kQuietKap, kQuietWkp, std::nullopt);
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), rendezvous_->LocalEndpoint());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    const auto seen = static_cast<std::int64_t>(std::time(nullptr));

    const std::string full = AddToken("everything");
    const Reply r = Request("GET", "/api/v1/machines", full);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::array machines = json::parse(r.body).at("machines").as_array();
    ASSERT_EQ(machines.size(), 2u) << r.body;
    // Sorted by ID: the percent-encoded no%20ack comes before pc-1.
    const json::object& quiet = machines[0].as_object();
    const json::object& live = machines[1].as_object();
    // Six fields: id, registered, ack, endpoint, last_keepalive and reachable.
    EXPECT_EQ(quiet.size(), 6u) << r.body;
    EXPECT_EQ(quiet.at("id").as_string(), "no%20ack");
    EXPECT_FALSE(quiet.at("ack").as_bool());
    EXPECT_TRUE(quiet.at("endpoint").is_null());
    EXPECT_TRUE(quiet.at("last_keepalive").is_null());
    EXPECT_FALSE(quiet.at("reachable").as_bool());
    EXPECT_EQ(live.at("id").as_string(), "pc-1");
    EXPECT_TRUE(live.at("ack").as_bool());
    EXPECT_EQ(live.at("endpoint").as_string(), "127.0.0.1:" + std::to_string(peer.Local().port()));
    EXPECT_TRUE(live.at("reachable").as_bool());
    const std::int64_t registered = live.at("registered").as_int64();
    EXPECT_GE(registered, before);
    EXPECT_LE(registered, after);
    const std::int64_t last = live.at("last_keepalive").as_int64();
    EXPECT_GE(last, before);
    EXPECT_LE(last, seen);

    // The identifier as listed, percent-encoded in the path, or as listed: the same machine.
    for (const char* path :
         {"/api/v1/machines/no%2520ack/wake", "/api/v1/machines/no%20ack/wake"}) {
        // no%2520ack decodes to the listed form no%20ack, and no%20ack decodes to the stored "no
        // ack". Both reach the same machine and give 409.
        SCOPED_TRACE(path);
        const Reply wake = Request("POST", path, full);
        EXPECT_EQ(wake.status, 409) << wake.body;
    }

    // The scope names the machine in its listed form.
    const std::string scoped = AddToken("just-one --machine no%20ack --read-only");
    const Reply limited = Request("GET", "/api/v1/machines", scoped);
    ASSERT_EQ(limited.status, 200) << limited.body;
    const json::array shown = json::parse(limited.body).at("machines").as_array();
    ASSERT_EQ(shown.size(), 1u) << limited.body;
    EXPECT_EQ(shown[0].at("id").as_string(), "no%20ack");
}

// A scope names whole identifiers: one that begins another covers neither of the two.
TEST_P(ApiTest, AScopeCoversItsOwnIdentifiersNotThoseBeginningWithThem) {
    // pc-1 is a prefix of pc-10; each row takes one as covered and the other as outside the scope.
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    Register("pc-10", kQuietKap, kQuietWkp, std::string(kAkp));
    Peer one;
    Peer ten;
    one.Send(KeepAlive("pc-1", kKap), rendezvous_->LocalEndpoint());
    ASSERT_EQ(one.Receive(), std::string(kAkp));
    ten.Send(KeepAlive("pc-10", kQuietKap), rendezvous_->LocalEndpoint());
    ASSERT_EQ(ten.Receive(), std::string(kAkp));

    // Peers are held by reference, so each row's Receive reads from the right socket.
    const struct {
        const char* what;
        std::string token;
        const char* covered;
        Peer& coveredPeer;
        const char* coveredWkp;
        const char* other;
        Peer& otherPeer;
    } table[] = {
        {"the shorter scope", AddToken("short --machine pc-1"), "pc-1", one, kWkp, "pc-10", ten},
        {"the longer scope", AddToken("long --machine pc-10"), "pc-10", ten, kQuietWkp, "pc-1",
         one},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        const Reply listed = Request("GET", "/api/v1/machines", row.token);
        ASSERT_EQ(listed.status, 200) << listed.body;
        const json::array shown = json::parse(listed.body).at("machines").as_array();
        ASSERT_EQ(shown.size(), 1u) << listed.body;
        EXPECT_EQ(shown[0].at("id").as_string(), row.covered);

        const std::string other = std::string("/api/v1/machines/") + row.other;
        EXPECT_EQ(Request("POST", other + "/wake", row.token).status, 403);
        EXPECT_EQ(Request("GET", other + "/wakes", row.token).status, 403);
        // The refused wake sent nothing to the other machine.
        EXPECT_EQ(row.otherPeer.Receive(200ms), std::nullopt);

        const Reply woken =
            Request("POST", std::string("/api/v1/machines/") + row.covered + "/wake", row.token);
        EXPECT_EQ(woken.status, 202) << woken.body;
        // The covered machine gets all three of its own wake datagrams.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(row.coveredPeer.Receive(), std::string(row.coveredWkp)) << "datagram " << i;
        }
        EXPECT_EQ(
            Request("GET", std::string("/api/v1/machines/") + row.covered + "/wakes", row.token)
                .status,
            200);
    }
}

// A token is the whole of its secret, and a kept hash the whole of its 32 bytes: a secret
// or a hash that differs only at its very end matches nothing.
TEST_P(ApiTest, ATokenOrAKeptHashOffOnlyAtItsEndMatchesNothing) {
    // Switching between '0' and '1' changes the last digit and keeps it hex.
    const std::string token = AddToken("exact");
    std::string lastDigit = token;
    lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
    const std::vector<std::pair<std::string, std::string>> near = {
        {"the last hex digit changed", lastDigit},
        {"the last hex digit dropped", token.substr(0, token.size() - 1)},
        {"a hex digit more", token + "0"},
    };
    for (const auto& [what, secret] : near) {
        const Reply r = Request("GET", "/api/v1/machines", secret);
        EXPECT_EQ(r.status, 401) << what << ": " << r.body;
    }
    ASSERT_EQ(Request("GET", "/api/v1/machines", token).status, 200);

    // The same token kept with the last byte of its hash changed.
    std::string error;
    const std::optional<std::vector<StoredToken>> read = operators_->Tokens(error);
    ASSERT_TRUE(read) << error;
    const std::vector<StoredToken>& kept = *read;
    ASSERT_EQ(kept.size(), 1u);
    StoredToken altered = kept[0];
    // The secret stays the same and only the stored hash's last byte differs, so the lookup must
    // compare the whole hash.
    altered.hash.back() ^= 0x01;
    // The record is removed and added again under the same name, straight in the store; Load makes
    // Tokens see the change.
    ASSERT_EQ(operators_->RemoveToken("exact", error), OperatorStore::Change::Done) << error;
    ASSERT_EQ(operators_->AddToken(altered, error), OperatorStore::Change::Done) << error;
    tokens_->Load();
    EXPECT_EQ(Request("GET", "/api/v1/machines", token).status, 401);

    // Put back as it was, it matches again: the change alone made the difference.
    ASSERT_EQ(operators_->RemoveToken("exact", error), OperatorStore::Change::Done) << error;
    // Restoring the original record brings back the 200, so the altered byte alone caused the 401.
    ASSERT_EQ(operators_->AddToken(kept[0], error), OperatorStore::Change::Done) << error;
    tokens_->Load();
    EXPECT_EQ(Request("GET", "/api/v1/machines", token).status, 200);
}

// Longer than a page: sent as it is read, chunked, and still one document with every
// machine in order; a token's scope holds on every page.
TEST_P(ApiTest, ALongListIsSentAPageAtATimeAsOneDocument) {
    // Two full pages plus 500 rows.
    constexpr int kMachines = static_cast<int>(kListPageRows) * 2 + 500;
    std::string error;
    ASSERT_TRUE(machines_->BeginGroup(error)) << error;
    for (int i = 0; i < kMachines; ++i) {
        char id[16];
        // Zero padding makes the IDs sort in numeric order, so index i holds the ID printed from
        // i.
        std::snprintf(id, sizeof id, "pc-%05d", i);
        ASSERT_EQ(machines_->Register(Reg(id, kKap, kWkp, std::string(kAkp)), error),
                  MachineStore::Outcome::Stored)
            << error;
    }
    ASSERT_TRUE(machines_->EndGroup(error)) << error;

    const Reply r = Request("GET", "/api/v1/machines", AddToken("everything"));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The document ends with a newline after its last JSON chunk.
    EXPECT_EQ(r.body.back(), '\n');
    const json::array machines = json::parse(r.body).at("machines").as_array();
    ASSERT_EQ(machines.size(), static_cast<std::size_t>(kMachines));
    for (int i = 0; i < kMachines; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "pc-%05d", i);
        ASSERT_EQ(machines[static_cast<std::size_t>(i)].at("id").as_string(), id);
    }

    // Only one machine, on the last page: the pages before carry nothing of it.
    const Reply scoped =
        Request("GET", "/api/v1/machines", AddToken("last --machine pc-02499 --read-only"));
    ASSERT_EQ(scoped.status, 200) << scoped.body;
    // registered is read back from the body. endpoint and last_keepalive are null and reachable is
    // false, since no keep-alive was sent.
    EXPECT_EQ(
        scoped.body,
        "{\"machines\":[{\"id\":\"pc-02499\",\"registered\":" +
            std::to_string(
                json::parse(scoped.body).at("machines").as_array()[0].at("registered").as_int64()) +
            ",\"ack\":true,\"endpoint\":null,\"last_keepalive\":null,"
            "\"reachable\":false}]}\n");
}

// As many lists as the bound allows run at once; one more is refused at once, and served
// once a place is free.
TEST_P(ApiTest, AListPastTheBoundIsRefusedWithAReason) {
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    const std::string reader = AddToken("reader --read-only");
    std::vector<MachineLists::Turn> held;
    // Take every place the bound allows.
    for (std::size_t i = 0; i < kListsAtOnce; ++i) {
        held.push_back(lists_->Begin());
        ASSERT_TRUE(held.back());
    }
    const Reply busy = Request("GET", "/api/v1/machines", reader);
    // The answer is 503 with Retry-After: 1 and the server's reason kListsBusy.
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    EXPECT_EQ(busy.body, std::string("{\"error\":\"busy\",\"reason\":\"") + kListsBusy + "\"}\n");
    // Dropping one turn frees a place for the next list.
    held.pop_back();
    const Reply served = Request("GET", "/api/v1/machines", reader);
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(json::parse(served.body).at("machines").as_array().size(), 1u);
}

TEST_P(ApiTest, RevokedTokenFailsAtOnceAndNoTokenIsEverLogged) {
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), rendezvous_->LocalEndpoint());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    const std::string doomed = AddToken("doomed");
    const std::string kept = AddToken("kept --read-only --machine pc-1");

    // Token names, scopes and last use; the tokens themselves never.
    CommandResult list = Token("list");
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\ndoomed +read, wake +all +[0-9-]+ "
                                                       "[0-9:]+ UTC +never\n")))
        << list.out;
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\nkept +read +pc-1 .* never\n")))
        << list.out;

    // A use turns the last-use column into a UTC time.
    ASSERT_EQ(Request("POST", "/api/v1/machines/pc-1/wake", doomed).status, 202);
    EXPECT_EQ(peer.Receive(), std::string(kWkp));
    list = Token("list");
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\ndoomed .* UTC +[0-9-]+ [0-9:]+ UTC\n")))
        << list.out;

    const CommandResult revoked = Token("revoke doomed");
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    const Reply after = Request("GET", "/api/v1/machines", doomed);
    EXPECT_EQ(after.status, 401) << after.body;
    // For a revoked token, the challenge names invalid_token.
    EXPECT_NE(after.Header("WWW-Authenticate").find("invalid_token"), std::string::npos);
    EXPECT_EQ(Request("GET", "/api/v1/machines", kept).status, 200);
    list = Token("list");
    EXPECT_EQ(list.out.find("doomed"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("kept"), std::string::npos) << list.out;

    // A second revoke and a taken name are refused with a reason; a bad name is a usage
    // error, refused before the server is asked.
    const struct {
        std::string args;
        std::string why;
        int status;
    } refused[] = {
        {"revoke doomed", "no token named doomed", 1},
        {"add kept", "exists", 1},
        {"add bad/name", "a name is", 2},
    };
    // Status 1 means the server refused and 2 a usage error; in neither case is anything printed
    // to standard output.
    for (const auto& [args, why, status] : refused) {
        const CommandResult r = Token(args);
        EXPECT_EQ(r.status, status) << args;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    }

    // The audit log has each change, newest first, by name only.
    const std::vector<AuditEntry> audit = audit_->Latest();
    ASSERT_EQ(audit.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"token revoked", "doomed"},
        {"token added", "kept (read-only, machines pc-1)"},
        {"token added", "doomed (may wake, machines *)"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(audit[i].actor, "command line");
        EXPECT_EQ(audit[i].action, expected[i].first);
        EXPECT_EQ(audit[i].detail, expected[i].second);
        // at counts seconds and must lie within a minute of now.
        EXPECT_LE(std::abs(audit[i].at - NowMs() / 1000), 60);
    }

    // The log shows who did what, by name, and not one token.
    const std::string logged = Slurp(dir_ + "/server.log");
    EXPECT_NE(logged.find("api wake by token doomed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("api token doomed revoked"), std::string::npos) << logged;
    ASSERT_EQ(secrets_.size(), 2u);
    for (const std::string& secret : secrets_) {
        EXPECT_EQ(logged.find(secret), std::string::npos);
        // Neither the secret nor its hex part after vtk_ appears in the log.
        EXPECT_EQ(logged.find(secret.substr(4)), std::string::npos);
    }
    // Nor is a token in the database: only its hash.
    if (GetParam() == Engine::Sqlite) {
        // Recent SQLite writes may still sit in the -wal file, so both files are searched. Finding
        // kept shows that the search can find stored names.
        const std::string db = Slurp(dir_ + "/reg.db") + Slurp(dir_ + "/reg.db-wal");
        EXPECT_NE(db.find("kept"), std::string::npos);
        for (const std::string& secret : secrets_) {
            EXPECT_EQ(db.find(secret.substr(4)), std::string::npos);
        }
    }
}

// Times are taken around each step so the history's times can be bounded: asked before the wake,
// allSent after its datagrams, back after the withdrawal.
TEST_P(ApiTest, WakeHistoryShowsWhoAskedEachDatagramAndTheReturn) {
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    Register("quiet", kQuietKap, kQuietWkp, std::nullopt);
    Peer peer;
    const auto keepAlive = [&] {
        peer.Send(KeepAlive("pc-1", kKap), rendezvous_->LocalEndpoint());
        ASSERT_EQ(peer.Receive(), std::string(kAkp));
    };
    keepAlive();
    const std::string home = AddToken("home");
    const std::string reader = AddToken("reader --read-only --machine pc-1");
    const std::string other = AddToken("other --machine quiet");

    const std::int64_t asked = NowMs();
    ASSERT_EQ(Request("POST", "/api/v1/machines/pc-1/wake", home).status, 202);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(peer.Receive(), std::string(kWkp)) << "datagram " << i;
    }
    // The history hears of a datagram under the rendezvous's lock, just after it left; any
    // request that takes that lock comes after, as this wake does.
    ASSERT_EQ(Request("POST", "/api/v1/machines/quiet/wake", home).status, 409);
    const std::int64_t allSent = NowMs();
    // The machine resumes and its client withdraws, through the server like any client.
    const auto post = [&](const std::string& form) {
        auto ctx = MakeClientContext(caFile_);
        TlsClient client(ctx.get(), static_cast<std::uint16_t>(server_->Port()));
        EXPECT_TRUE(client.Send(
            RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", form)));
        bool closed = false;
        return ResponseBody(client.ReadAll(5s, closed));
    };
    // RID withdraws pc-1, so the first wake counts as back, by withdrawal.
    ASSERT_EQ(post("RID=pc-1"), "Success");
    const std::int64_t back = NowMs();

    // A second wake whose machine never shows up again within the window.
    ASSERT_EQ(post(std::string("ID=pc-1&KAP=") + kKap + "&WKP=" + kWkp + "&AKP=" + kAkp),
              "Success");
    // Registered again and kept alive, pc-1 can be woken a second time.
    keepAlive();
    ASSERT_EQ(Request("POST", "/api/v1/machines/pc-1/wake", home).status, 202);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(peer.Receive(), std::string(kWkp)) << "datagram " << i;
    }
    ASSERT_EQ(Request("GET", "/api/v1/machines", home).status, 200);  // takes that lock too
    // backWindow counts seconds. The clock moves 1 s past it, so the registration that follows
    // comes too late for the second wake.
    offsetMs_ += HistoryOptions{}.backWindow.count() * 1000 + 1000;
    ASSERT_EQ(post(std::string("ID=pc-1&KAP=") + kKap + "&WKP=" + kWkp + "&AKP=" + kAkp + "&OW=1"),
              "Success");

    // A read-only token may read what it covers; a token for another machine may not.
    EXPECT_EQ(Request("GET", "/api/v1/machines/pc-1/wakes", other).status, 403);
    // A POST to the history path gets 405, even with a token that may read it.
    EXPECT_EQ(Request("POST", "/api/v1/machines/pc-1/wakes", reader).status, 405);
    const Reply r = Request("GET", "/api/v1/machines/pc-1/wakes", reader);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value body = json::parse(r.body);
    EXPECT_EQ(body.at("id").as_string(), "pc-1");
    const json::array& wakes = body.at("wakes").as_array();
    ASSERT_EQ(wakes.size(), 2u) << r.body;
    const auto ms = [](const json::value& v) { return v.as_int64(); };
    const auto seconds = [](const json::value& v) { return v.as_int64() * 1000; };
    // Newest first: the one that did not come back, then the one that did.
    const json::object& late = wakes[0].as_object();
    EXPECT_EQ(late.at("by").as_string(), "token");
    EXPECT_EQ(late.at("who").as_string(), "home");
    EXPECT_EQ(late.at("result").as_string(), "sent");
    EXPECT_EQ(late.at("datagrams_ms").as_array().size(), 3u);
    EXPECT_FALSE(late.at("back").as_bool()) << r.body;
    EXPECT_TRUE(late.at("back_at").is_null());
    const json::object& woke = wakes[1].as_object();
    EXPECT_EQ(woke.at("who").as_string(), "home");
    EXPECT_TRUE(woke.at("back").as_bool()) << r.body;
    EXPECT_EQ(woke.at("back_by").as_string(), "withdrawal");
    const json::array& sent = woke.at("datagrams_ms").as_array();
    ASSERT_EQ(sent.size(), 3u) << r.body;
    // Seconds for the request and the return, milliseconds for the datagrams.
    const std::int64_t requested = seconds(woke.at("requested"));
    // requested is in whole seconds, so it may fall up to 1000 ms before asked.
    EXPECT_GE(requested, asked - 1000);
    EXPECT_LE(requested, ms(sent[0]));
    std::int64_t previous = ms(sent[0]);
    EXPECT_GE(previous, asked);
    for (const json::value& t : sent) {
        EXPECT_GE(ms(t), previous) << r.body;
        previous = ms(t);
    }
    EXPECT_LE(previous, allSent + 1);
    // The repeats are 50 ms apart here: the times are the datagrams', not the request's.
    EXPECT_GE(ms(sent[2]) - ms(sent[0]), 90) << r.body;
    const std::int64_t backAfter = ms(woke.at("back_after_ms"));
    // back_after_ms counts from the first datagram, so the return it gives falls between allSent
    // and back.
    EXPECT_GE(ms(sent[0]) + backAfter, allSent);
    EXPECT_LE(ms(sent[0]) + backAfter, back);
    // back_at is that same time cut to whole seconds: 12345 ms gives 12 s, compared as 12000.
    EXPECT_EQ(seconds(woke.at("back_at")), (ms(sent[0]) + backAfter) / 1000 * 1000);

    // The unreachable one is kept for "quiet", with its reason and no datagram.
    const Reply q = Request("GET", "/api/v1/machines/quiet/wakes", home);
    ASSERT_EQ(q.status, 200) << q.body;
    const json::value quietBody = json::parse(q.body);
    const json::array& quiet = quietBody.at("wakes").as_array();
    ASSERT_EQ(quiet.size(), 1u) << q.body;
    // An unreachable wake keeps its result and has no datagram; its back is null rather than
    // false.
    EXPECT_EQ(quiet[0].at("result").as_string(), "unreachable");
    EXPECT_TRUE(quiet[0].at("datagrams_ms").as_array().empty());
    EXPECT_TRUE(quiet[0].at("back").is_null());

    // The same through the command line.
    const CommandResult shown =
        RunCommand("list --history pc-1 --admin-socket " + socketPath_, dir_ + "/cmd.err");
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::istringstream lines(shown.out);
    std::string header;
    std::string first;
    std::string second;
    std::string extra;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, extra)) << shown.out;
    // Rows come newest first, so the late wake's row is first and ends in no.
    EXPECT_EQ(header.rfind("ASKED", 0), 0u) << shown.out;
    EXPECT_NE(first.find("token home"), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.size() - 2), "no") << first;
    // The second row: token home, sent, its UTC time, the repeats as offsets under a second, then
    // yes and the delay, with how the machine came back.
    EXPECT_TRUE(std::regex_search(second, std::regex("token home +sent +[0-9-]+ [0-9:.]+ UTC, "
                                                     "\\+0\\.[0-9] s, \\+0\\.[0-9] s +yes, "
                                                     "after [0-9.]+ s \\(withdrawal\\)$")))
        << second;
}

// Counts the non-overlapping occurrences of what in text.
std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// A client can send wrong tokens, or wakes of names nobody registered, by the thousand:
// the log gets a bounded number of lines, and the wakes leave no history row and nothing
// in memory. A real machine's wake is still kept, and let go of once its window is over.
TEST_P(ApiTest, WrongTokensAndWakesOfUnknownMachinesLeaveBoundedTraces) {
    Register("pc-1", kKap, kWkp, std::string(kAkp));
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), rendezvous_->LocalEndpoint());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    const std::string full = AddToken("full");
    constexpr int kEach = 30;
    // Counts the lines already in the log, so that only the new ones are counted later.
    const std::size_t linesBefore = CountOf(Slurp(dir_ + "/server.log"), "\n");
    for (int i = 0; i < kEach; ++i) {
        char wrong[80];
        // vtk_ followed by i padded to 64 digits: the right shape, but never issued.
        std::snprintf(wrong, sizeof wrong, "vtk_%064d", i);
        ASSERT_EQ(Request("GET", "/api/v1/machines", std::string(wrong)).status, 401) << i;
    }
    for (int i = 0; i < kEach; ++i) {
        const std::string id = "ghost-" + std::to_string(i);
        ASSERT_EQ(Request("POST", "/api/v1/machines/" + id + "/wake", full).status, 404) << i;
        // A wake of an unregistered name leaves no history.
        EXPECT_TRUE(history_->Of(id).empty()) << id;
    }
    EXPECT_EQ(history_->Held(), 0u);
    std::string log = Slurp(dir_ + "/server.log");
    EXPECT_GE(CountOf(log, "refused: unknown or revoked token"), 1u) << log;
    // The 60 refused requests add at most 10 log lines.
    EXPECT_LE(CountOf(log, "\n") - linesBefore, 10u) << log;

    // The machine that is there: its wake is held while datagrams and its return may come.
    ASSERT_EQ(Request("POST", "/api/v1/machines/pc-1/wake", full).status, 202);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(peer.Receive(), std::string(kWkp)) << "datagram " << i;
    }
    // Takes the rendezvous's lock, after which the last datagram has been told of.
    ASSERT_EQ(Request("GET", "/api/v1/machines", full).status, 200);
    EXPECT_EQ(history_->Held(), 1u);
    // Pruning within the window keeps the wake held.
    history_->Prune();
    EXPECT_EQ(history_->Held(), 1u);
    // At 61 s past the window, Prune lets the wake go; the record itself stays readable through
    // Of.
    offsetMs_ += HistoryOptions{}.backWindow.count() * 1000 + 61'000;
    history_->Prune();
    EXPECT_EQ(history_->Held(), 0u);
    const std::vector<WakeRecord> kept = history_->Of("pc-1");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].sent.size(), 3u);
    log = Slurp(dir_ + "/server.log");
    EXPECT_NE(log.find("api wake by token full from"), std::string::npos) << log;
    // Once withdrawn, a wake of it is still kept: the name has a history.
    std::string error;
    // Withdrawn directly through watched_, so pc-1 is no longer registered.
    ASSERT_EQ(watched_->Withdraw("pc-1", error), MachineStore::Outcome::Removed) << error;
    ASSERT_EQ(Request("POST", "/api/v1/machines/pc-1/wake", full).status, 404);
    const std::vector<WakeRecord> after = history_->Of("pc-1");
    ASSERT_EQ(after.size(), 2u);
    // The new wake is listed first, with result unknown, since the name already has a history.
    EXPECT_EQ(after[0].result, "unknown");

    // The audit log: so many rows of wakes of unknown machines, the rest counted.
    const std::size_t rowsBefore = audit_->Latest(1000).size();
    for (int i = 0; i < kEach; ++i) {
        audit_->RecordLimited("token full", "wake",
                              "ghost-" + std::to_string(i) + " is not registered");
    }
    // The 30 limited records add only 10 rows.
    EXPECT_EQ(audit_->Latest(1000).size() - rowsBefore, 10u);
}

// Runs every ApiTest once on SQLite and once on the memory stores.
INSTANTIATE_TEST_SUITE_P(Engines, ApiTest, ::testing::Values(Engine::Sqlite, Engine::Memory),
                         EngineName);

// A tight limit: the requests past the burst get 429, whatever their token.
class ApiLimitTest : public ApiTest {
  protected:
    ApiOptions Options() const override {
        ApiOptions options;
        // Three requests at once, then none more until an hour has passed.
        options.rateBurst = 3;
        options.rateEvery = std::chrono::hours(1);
        return options;
    }
};

TEST_P(ApiLimitTest, RequestsPastTheBurstAreRefused) {
    const std::string token = AddToken("busy");
    // The 401 request in the middle takes its place like the other two, so the burst is spent
    // after three.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Request("GET", "/api/v1/machines", i == 1 ? std::string("vtk_x") : token).status,
                  i == 1 ? 401 : 200);
    }
    // Both a valid token and no token at all now get 429 with Retry-After: 1.
    for (const auto& t : {std::optional<std::string>(token), std::optional<std::string>()}) {
        const Reply r = Request("GET", "/api/v1/machines", t);
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(r.Header("Retry-After"), "1");
    }
}

// The limit test runs on the memory engine only.
INSTANTIATE_TEST_SUITE_P(Engines, ApiLimitTest, ::testing::Values(Engine::Memory), EngineName);

}  // namespace
}  // namespace vantoro::regserver::test
