// The registration server on loopback, met by the application's own HTTPS client
// (SystemTransport, SendRegistrationRequest) and by a bare TLS client for what the
// application never sends.
#include "regserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arming/records.h"
#include "registration/registration.h"
#include "regserver/raw_request.h"
#include "regserver/self_signed.h"
#include "regserver/store.h"
#include "regserver/x509.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;
using test::RawRequest;
using test::ResponseBody;
using test::ResponseStatus;
using test::TlsClient;

// Distinct patterns, so the log can be searched for every one of them.
const std::string kKap1 = "Kq7Wm3Xp9Lr2Tn5V";
const std::string kWkp1 = "Wd4Hs8Jf1Gb6Nc0M";
const std::string kAkp1 = "Ay2Bx3Cw4Dv5Eu6F";
const std::string kKap2 = "Pa1Sb2Dc3Fd4Ge5H";
const std::string kWkp2 = "Qt9Rs8Ur7Vq6Wp5X";
const std::vector<std::string> kAllPatterns = {kKap1, kWkp1, kAkp1, kKap2, kWkp2};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

class NoPrompts final : public UserPrompts {
  public:
    void ShowMessage(std::u16string_view text) override { shown.emplace_back(text); }
    bool AskOkCancel(std::u16string_view, std::u16string_view) override {
        ++asked;
        return answerOk;
    }
    std::vector<std::u16string> shown;
    int asked = 0;
    bool answerOk = true;
};

class RegServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // a client the server cut off may still be writing
        dir_ = new std::string(vantoro::test::MakeTempDir("regserver-test"));
        std::string error;
        auto certs = vantoro::test::MakeTestCerts(*dir_ + "/certs", &error);
        ASSERT_TRUE(certs) << error;
        certs_ = new vantoro::test::TestCerts(*certs);
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_NE(certs_, nullptr);
        ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        db_ = *dir_ + "/" + name + ".db";
        logFile_ = *dir_ + "/" + name + ".log";
        config_.host = "127.0.0.1";
        config_.port = 0;
        config_.certFile = certs_->server.cert;
        config_.keyFile = certs_->server.key;
        config_.ioTimeout = 1s;
        config_.connectionDeadline = 3s;
        StartServer();
    }

    void TearDown() override { StopServer(); }

    void StartServer() {
        std::string error;
        store_ = RegistrationStore::Open(db_, error);
        ASSERT_TRUE(store_) << error;
        log_ = std::make_unique<Log>();
        ASSERT_TRUE(log_->OpenFile(logFile_, error)) << error;
        server_ = std::make_unique<RegServer>(*store_, *log_);
        ASSERT_TRUE(server_->Start(config_, error)) << error;
        port_ = static_cast<std::uint16_t>(server_->Port());
    }

    void StopServer() {
        server_.reset();
        log_.reset();
        store_.reset();
    }

    std::u16string Url(const std::string& host = "localhost") const {
        return Widen("https://" + host + ":" + std::to_string(port_) + "/wowinfo.php");
    }

    ExchangeResult Post(const std::string& body, const std::string& host = "localhost") {
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        return SystemTransport().Exchange(Url(host), bytes);
    }

    std::string Answer(const std::string& body) {
        const ExchangeResult r = Post(body);
        EXPECT_EQ(r.status, ExchangeResult::Status::Completed) << r.error;
        return Narrow(r.text);
    }

    std::string Raw(const std::string& request) {
        auto ctx = test::MakeClientContext(certs_->caCert);
        TlsClient client(ctx.get(), port_);
        EXPECT_TRUE(client.Handshake());
        EXPECT_TRUE(client.Send(request));
        bool closed = false;
        return client.ReadAll(10s, closed);
    }

    static std::string* dir_;
    static vantoro::test::TestCerts* certs_;
    std::string db_;
    std::string logFile_;
    ServerConfig config_;
    std::optional<RegistrationStore> store_;
    std::unique_ptr<Log> log_;
    std::unique_ptr<RegServer> server_;
    std::uint16_t port_ = 0;
};

std::string* RegServerTest::dir_ = nullptr;
vantoro::test::TestCerts* RegServerTest::certs_ = nullptr;

TEST_F(RegServerTest, RegisterExistOverwriteWithdrawSurvivingARestart) {
    const std::string first = "ID=pc-1&KAP=" + kKap1 + "&WKP=" + kWkp1 + "&AKP=" + kAkp1;
    const std::string second = "ID=pc-1&KAP=" + kKap2 + "&WKP=" + kWkp2;
    EXPECT_EQ(Answer(first), "Success");
    EXPECT_EQ(Answer(second), "IDExist");
    auto stored = store_->Find("pc-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kap, kKap1);  // "IDExist" changed nothing
    EXPECT_EQ(stored->akp, kAkp1);

    EXPECT_EQ(Answer(second + "&OW=1"), "Success");
    stored = store_->Find("pc-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kap, kKap2);
    EXPECT_EQ(stored->wkp, kWkp2);
    EXPECT_FALSE(stored->akp.has_value());
    EXPECT_EQ(Answer("ID=a&b=c&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");

    StopServer();
    StartServer();
    EXPECT_EQ((store_->Ids()), (std::vector<std::string>{"a&b=c", "pc-1"}));
    EXPECT_EQ(Answer(first), "IDExist");  // the restarted server knows it too

    EXPECT_EQ(Answer("RID=pc-1"), "Success");
    EXPECT_FALSE(store_->Find("pc-1"));
    EXPECT_EQ(Answer("RID=pc-1"), "Success");  // withdrawing twice is no error
    EXPECT_EQ(Answer(first), "Success");       // free again

    const std::string log = ReadFile(logFile_);
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"pc-1\" ack -> Success (stored)"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"pc-1\" -> IDExist"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"pc-1\" overwrite -> Success (replaced)"), std::string::npos);
    EXPECT_NE(log.find("withdraw id=\"pc-1\" -> Success (removed)"), std::string::npos) << log;
    EXPECT_NE(log.find("withdraw id=\"pc-1\" -> Success (was not registered)"), std::string::npos);
}

TEST_F(RegServerTest, TheClientsOverwriteQuestionLeadsToAStoredOverwrite) {
    NoPrompts prompts;
    RegistrationPorts ports{SystemTransport(), prompts, [](int) {}};
    RegistrationBody body{};
    const std::string text = "ID=desk&KAP=" + kKap1 + "&WKP=" + kWkp1;
    std::copy(text.begin(), text.end(), body.postStr.begin());
    const int length = static_cast<int>(text.size());
    EXPECT_EQ(SendRegistrationRequest(Url(), body, length, ports), 0);
    EXPECT_EQ(prompts.asked, 0);

    RegistrationBody again{};
    const std::string text2 = "ID=desk&KAP=" + kKap2 + "&WKP=" + kWkp2;
    std::copy(text2.begin(), text2.end(), again.postStr.begin());
    EXPECT_EQ(SendRegistrationRequest(Url(), again, static_cast<int>(text2.size()), ports), 0);
    EXPECT_EQ(prompts.asked, 1);
    EXPECT_TRUE(prompts.shown.empty());
    ASSERT_TRUE(store_->Find("desk"));
    EXPECT_EQ(store_->Find("desk")->wkp, kWkp2);

    prompts.answerOk = false;
    EXPECT_EQ(SendRegistrationRequest(Url(), body, length, ports), -1);
    EXPECT_EQ(store_->Find("desk")->wkp, kWkp2);

    RegistrationBody withdrawal{};
    const std::string rid = "RID=desk";
    std::copy(rid.begin(), rid.end(), withdrawal.postStr.begin());
    EXPECT_EQ(SendRegistrationRequest(Url(), withdrawal, static_cast<int>(rid.size()), ports), 0);
    EXPECT_TRUE(store_->Ids().empty());
}

TEST_F(RegServerTest, MalformedBodiesAreRefusedAndChangeNothing) {
    ASSERT_EQ(Answer("ID=keep&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    const struct {
        std::string body;
        std::string answer;
    } table[] = {
        {"", "Refused: the body must begin with ID= or RID="},
        {"ID=keep&KAP=" + kKap2, "Refused: missing WKP"},
        {"ID=keep&KAP=" + kKap2 + "&WKP=short",
         "Refused: WKP must be 16 characters of 0-9 A-Z a-y"},
        {"ID=keep&KAP=" + kKap2 + "&WKP=" + kWkp2.substr(0, 15) + "z&OW=1",
         "Refused: WKP must be 16 characters of 0-9 A-Z a-y"},
        {"ID=" + std::string(29, 'k') + "&KAP=" + kKap2 + "&WKP=" + kWkp2,
         "Refused: ID longer than 28 bytes"},
        {"ID=keep&KAP=" + kKap2 + "&KAP=" + kKap2 + "&WKP=" + kWkp2 + "&OW=1",
         "Refused: duplicate key KAP"},
        {"ID=k%65ep&KAP=" + kKap2 + "&WKP=" + kWkp2 + "&OW=1",
         "Refused: percent-escapes are not accepted"},
        {"RID=keep&RID=keep", "Refused: duplicate key RID"},
        {"RID=kee%70", "Refused: percent-escapes are not accepted"},
    };
    for (const auto& row : table) {
        const ExchangeResult r = Post(row.body);
        EXPECT_EQ(r.status, ExchangeResult::Status::Completed) << row.body;
        EXPECT_EQ(Narrow(r.text), row.answer) << row.body;
    }
    const auto stored = store_->Find("keep");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kap, kKap1);
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"keep"});
}

TEST_F(RegServerTest, OtherPathsMethodsAndContentTypesAreRefused) {
    const std::string good = "ID=raw&KAP=" + kKap1 + "&WKP=" + kWkp1;
    const std::string form = "application/x-www-form-urlencoded";
    const struct {
        std::string request;
        int status;
        std::string body;
    } table[] = {
        {RawRequest("GET", "/wowinfo.php", "", ""), 405, "Refused: only POST"},
        {RawRequest("PUT", "/wowinfo.php", form, good), 405, "Refused: only POST"},
        {RawRequest("DELETE", "/wowinfo.php", form, "RID=raw"), 405, "Refused: only POST"},
        {RawRequest("POST", "/other.php", form, good), 404, "Not found"},
        {RawRequest("POST", "/wowinfo.php/", form, good), 404, "Not found"},
        {RawRequest("POST", "/wowinfo.php", "text/plain", good), 415,
         "Refused: Content-Type must be application/x-www-form-urlencoded"},
        {RawRequest("POST", "/wowinfo.php", "", good), 415,
         "Refused: Content-Type must be application/x-www-form-urlencoded"},
        {"BREW /wowinfo.php HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400, "Refused"},
    };
    for (const auto& row : table) {
        const std::string response = Raw(row.request);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request;
        EXPECT_EQ(ResponseBody(response), row.body) << row.request;
    }
    EXPECT_TRUE(store_->Ids().empty());
    // The same request, put right, is taken: the refusals were about the request alone.
    const std::string response = Raw(RawRequest("POST", "/wowinfo.php", form, good));
    EXPECT_EQ(ResponseStatus(response), 200);
    EXPECT_EQ(ResponseBody(response), "Success");
}

TEST_F(RegServerTest, AChangeThatCannotBeCommittedIsNoSuccess) {
    // Another process holds the database: the change cannot be written in time.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    const SqliteHandle other(raw);
    // The server may still be at its start-up work on the file (the expiry pass): wait
    // for it rather than fail to take the lock.
    sqlite3_busy_timeout(other.get(), 5000);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string body = "ID=blocked&KAP=" + kKap1 + "&WKP=" + kWkp1;
    EXPECT_EQ(Answer(body), "Server error: the registration was not stored");
    EXPECT_EQ(Answer("RID=blocked"), "Server error: the registration was not removed");
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(store_->Ids().empty());
    EXPECT_EQ(Answer(body), "Success");
    EXPECT_NE(ReadFile(logFile_).find("register id=\"blocked\" -> not stored: "),
              std::string::npos);
}

// Store work waits on the disk (or, here, on another process's lock) off the event loop:
// with one loop thread, another client is answered while a registration is held up.
TEST_F(RegServerTest, AStoreHeldUpDoesNotHoldUpTheLoop) {
    StopServer();
    config_.threads = 1;
    StartServer();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    const SqliteHandle other(raw);
    // The server may still be at its start-up work on the file (the expiry pass): wait
    // for it rather than fail to take the lock.
    sqlite3_busy_timeout(other.get(), 5000);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> answered{false};
    std::string heldAnswer;
    std::thread held([&] {
        heldAnswer = Answer("ID=held&KAP=" + kKap1 + "&WKP=" + kWkp1);
        answered = true;
    });
    // By then the held request waits on the lock, for the store's 2 s busy time-out.
    std::this_thread::sleep_for(200ms);
    const std::string response =
        Raw(RawRequest("POST", "/elsewhere", "application/x-www-form-urlencoded", "x"));
    EXPECT_EQ(ResponseStatus(response), 404);
    EXPECT_FALSE(answered) << "the other client waited for the store";
    held.join();
    EXPECT_EQ(heldAnswer, "Server error: the registration was not stored");
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(RegServerTest, BodiesOverTheBoundAreRefused) {
    // The client appends "&OW=1" per confirmation: as many as fit in 1024 bytes are taken,
    // one more is refused.
    std::string fits = "ID=big&KAP=" + kKap1 + "&WKP=" + kWkp1;
    while (fits.size() + 5 <= 1024) {
        fits += "&OW=1";
    }
    EXPECT_EQ(Answer(fits), "Success");
    EXPECT_EQ(Answer(fits + "&OW=1"), "Refused: body too large");
    EXPECT_EQ(Answer("RID=big"), "Success");

    // A length announced far over the bound is refused without waiting for the bytes.
    const std::string response =
        Raw("POST /wowinfo.php HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: 100000000\r\n\r\nID=");
    EXPECT_EQ(ResponseStatus(response), 413);
    EXPECT_TRUE(store_->Ids().empty());
}

TEST_F(RegServerTest, AStalledClientIsCutOffWithoutHurtingOthers) {
    auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient stalled(ctx.get(), port_);
    ASSERT_TRUE(stalled.Handshake());
    ASSERT_TRUE(stalled.Send("POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\nConte"));

    // Others are served while it waits.
    EXPECT_EQ(Answer("ID=other&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");

    bool closed = false;
    const std::string got = stalled.ReadAll(10s, closed);
    EXPECT_TRUE(closed) << "the server kept a stalled connection open";
    EXPECT_EQ(got.find("Success"), std::string::npos);
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"other"});
}

TEST_F(RegServerTest, AtTheConnectionCapTheOldestWaitingConnectionIsShed) {
    StopServer();
    config_.threads = 1;
    config_.maxConnections = 2;
    config_.ioTimeout = 10s;  // only shedding may end the stalled ones in this test
    config_.connectionDeadline = 20s;
    StartServer();
    auto ctx = test::MakeClientContext(certs_->caCert);
    // Two clients fill the cap and stall in their requests, the older one first.
    std::vector<std::unique_ptr<TlsClient>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<TlsClient>(ctx.get(), port_));
        ASSERT_TRUE(stalled.back()->Handshake());
        ASSERT_TRUE(stalled.back()->Send("POST /wowinfo.php HTTP/1.1\r\n"));
        std::this_thread::sleep_for(50ms);  // a definite order
    }
    // The next one is served at once, on the one loop thread, and the older stalled
    // client makes room for it; the younger one is still open.
    TlsClient next(ctx.get(), port_);
    ASSERT_TRUE(next.Handshake());
    ASSERT_TRUE(next.Send(RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded",
                                     "ID=patient&KAP=" + kKap1 + "&WKP=" + kWkp1)));
    bool closed = false;
    const std::string response = next.ReadAll(5s, closed);
    EXPECT_EQ(ResponseBody(response), "Success");
    stalled[0]->ReadAll(2s, closed);
    EXPECT_TRUE(closed) << "the oldest waiting connection was kept";
    const std::string log = ReadFile(logFile_);
    EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(stalled[1]->LocalPort()) + " connection cut"),
              std::string::npos)
        << "a younger connection was shed\n"
        << log;
    EXPECT_NE(log.find("127.0.0.1:" + std::to_string(stalled[0]->LocalPort()) +
                       " connection cut off: shed for a newer connection (too many open)"),
              std::string::npos)
        << log;
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"patient"});
}

TEST_F(RegServerTest, AtTheCapPerAddressOnlyThatAddressesConnectionsAreShed) {
    StopServer();
    config_.maxPerSource = 2;
    config_.ioTimeout = 10s;
    config_.connectionDeadline = 20s;
    StartServer();
    auto ctx = test::MakeClientContext(certs_->caCert);
    // 127.0.0.2 stalls first, then 127.0.0.1 fills its own cap.
    TlsClient other(ctx.get(), port_, "localhost", "127.0.0.2");
    ASSERT_TRUE(other.Handshake()) << "127.0.0.2 is not usable here";
    ASSERT_TRUE(other.Send("POST /wowinfo.php HTTP/1.1\r\n"));
    std::vector<std::unique_ptr<TlsClient>> stalled;
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        stalled.push_back(std::make_unique<TlsClient>(ctx.get(), port_, "localhost", "127.0.0.1"));
        ASSERT_TRUE(stalled.back()->Handshake());
        ASSERT_TRUE(stalled.back()->Send("POST /wowinfo.php HTTP/1.1\r\n"));
    }
    EXPECT_EQ(Answer("ID=same&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    bool closed = false;
    stalled[0]->ReadAll(2s, closed);
    EXPECT_TRUE(closed) << "the address's oldest waiting connection was kept";
    const std::string log = ReadFile(logFile_);
    EXPECT_EQ(log.find("127.0.0.2:" + std::to_string(other.LocalPort()) + " connection cut"),
              std::string::npos)
        << "another address paid for this one\n"
        << log;
    EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(stalled[1]->LocalPort()) + " connection cut"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("127.0.0.1:" + std::to_string(stalled[0]->LocalPort()) +
                       " connection cut off: shed for a newer connection from the same address"),
              std::string::npos)
        << log;
}

TEST_F(RegServerTest, AClientDrippingBytesIsCutOffAtTheDeadline) {
    auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient drip(ctx.get(), port_);
    ASSERT_TRUE(drip.Handshake());
    const std::string header = "POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    ASSERT_TRUE(drip.Send(header));
    // One byte well within each read time-out, for longer than the deadline.
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
        std::this_thread::sleep_for(250ms);
        cut = !drip.Send("a");
    }
    bool closed = cut;
    if (!cut) {
        drip.ReadAll(1s, closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_NE(ReadFile(logFile_).find("connection cut off: over the connection deadline"),
              std::string::npos)
        << ReadFile(logFile_);
    EXPECT_EQ(Answer("ID=after&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
}

TEST_F(RegServerTest, AFloodOfHeadersIsCutOffAtTheByteBound) {
    auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient flood(ctx.get(), port_);
    ASSERT_TRUE(flood.Handshake());
    flood.Send("POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\n");
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    bool cut = false;
    for (int i = 0; i < 200 && !cut; ++i) {  // 200 KB of headers, each line within limits
        cut = !flood.Send(line);
    }
    bool closed = cut;
    std::string got;
    if (!cut) {
        got = flood.ReadAll(5s, closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(ResponseStatus(got), 0) << got;
    EXPECT_NE(
        ReadFile(logFile_).find("connection cut off: sent more than the connection's byte bound"),
        std::string::npos);
}

// A handshake between two in-memory ends, to show the old-version client really can
// speak TLS 1.1 when a server allows it.
bool HandshakeInMemory(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
    test::Ssl client(SSL_new(clientCtx));
    test::Ssl server(SSL_new(serverCtx));
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    for (int i = 0; i < 20; ++i) {
        const int c = SSL_do_handshake(client.get());
        const int s = SSL_do_handshake(server.get());
        if (c == 1 && s == 1) {
            return SSL_version(client.get()) == TLS1_1_VERSION;
        }
    }
    return false;
}

TEST_F(RegServerTest, OldProtocolVersionsAreRefused) {
    test::SslCtx permissive(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(permissive.get(), 0);
    SSL_CTX_set_cipher_list(permissive.get(), "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(permissive.get(), TLS1_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(permissive.get(), certs_->server.cert.c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(permissive.get(), certs_->server.key.c_str(), SSL_FILETYPE_PEM),
        1);
    auto old = test::MakeClientContext(certs_->caCert, TLS1_1_VERSION);
    ASSERT_TRUE(HandshakeInMemory(old.get(), permissive.get()))
        << "this machine's OpenSSL cannot speak TLS 1.1 at all; the test would prove nothing";

    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        auto ctx = test::MakeClientContext(certs_->caCert, version);
        TlsClient client(ctx.get(), port_);
        EXPECT_FALSE(client.Handshake()) << "version " << version;
    }
    auto modern = test::MakeClientContext(certs_->caCert, TLS1_2_VERSION);
    TlsClient client(modern.get(), port_);
    EXPECT_TRUE(client.Handshake());
}

TEST_F(RegServerTest, PatternsNeverReachTheLog) {
    Answer("ID=secret&KAP=" + kKap1 + "&WKP=" + kWkp1 + "&AKP=" + kAkp1);
    Answer("ID=secret&KAP=" + kKap2 + "&WKP=" + kWkp2);
    Answer("ID=secret&KAP=" + kKap2 + "&WKP=" + kWkp2 + "&OW=1");
    Answer("ID=secret&KAP=" + kKap1 + "&WKP=" + kWkp1.substr(1));     // refused
    Answer("ID=x&KAP=" + kKap1 + "&KAP=" + kAkp1 + "&WKP=" + kWkp2);  // refused
    Raw(RawRequest("POST", "/" + kKap1, "application/x-www-form-urlencoded", "x"));
    Answer("RID=secret");
    StopServer();  // everything written
    const std::string log = ReadFile(logFile_);
    EXPECT_NE(log.find("register id=\"secret\""), std::string::npos) << log;
    EXPECT_NE(log.find("withdraw id=\"secret\""), std::string::npos) << log;
    for (const std::string& pattern : kAllPatterns) {
        EXPECT_EQ(log.find(pattern), std::string::npos) << pattern << " in\n" << log;
    }
    // Nor any 8-character stretch of one.
    for (const std::string& pattern : kAllPatterns) {
        for (std::size_t i = 0; i + 8 <= pattern.size(); ++i) {
            EXPECT_EQ(log.find(pattern.substr(i, 8)), std::string::npos) << pattern;
        }
    }
}

TEST_F(RegServerTest, IdentifiersAreEscapedInTheLog) {
    EXPECT_EQ(Answer("ID=a\nb\"c\xff&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    StopServer();
    const std::string log = ReadFile(logFile_);
    EXPECT_NE(log.find("register id=\"a\\x0ab\\x22c\\xff\""), std::string::npos) << log;
}

TEST_F(RegServerTest, ASecondServerCannotShareThePort) {
    ServerConfig same = config_;
    same.port = port_;
    std::string error;
    auto otherStore = RegistrationStore::Open(db_ + "-other", error);
    ASSERT_TRUE(otherStore) << error;
    RegServer second(*otherStore, *log_);
    EXPECT_FALSE(second.Start(same, error));
    EXPECT_EQ(error,
              "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
    // Every client still reaches the first one.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Answer("RID=nobody"), "Success");
    }
}

TEST_F(RegServerTest, SelfSignedModeMakesACertificateForEveryName) {
    StopServer();
    SelfSignedFiles files;
    std::string error;
    ASSERT_TRUE(MakeSelfSigned(*dir_ + "/own", {"localhost", "127.0.0.1"}, files, error)) << error;
    config_.certFile = files.serverCert;
    config_.keyFile = files.serverKey;
    StartServer();
    ::setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
    EXPECT_EQ(Narrow(Post("RID=x", "localhost").text), "Success");
    EXPECT_EQ(Narrow(Post("RID=x", "127.0.0.1").text), "Success");

    auto ctx = test::MakeClientContext(files.caCert);
    EXPECT_TRUE(TlsClient(ctx.get(), port_, "localhost").Handshake());
    EXPECT_FALSE(TlsClient(ctx.get(), port_, "wake.example.net").Handshake());
    // The old test CA does not vouch for it.
    ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
    EXPECT_EQ(Post("RID=x").status, ExchangeResult::Status::SendFailed);

    // A later start keeps the CA, so the clients that trust it go on working, while the
    // server certificate is made afresh.
    StopServer();
    const std::string firstCa = ReadFile(files.caCert);
    const std::string firstServer = ReadFile(files.serverCert);
    SelfSignedFiles again;
    ASSERT_TRUE(MakeSelfSigned(*dir_ + "/own", {"localhost"}, again, error)) << error;
    EXPECT_EQ(ReadFile(again.caCert), firstCa);
    EXPECT_NE(ReadFile(again.serverCert), firstServer);
    config_.certFile = again.serverCert;
    config_.keyFile = again.serverKey;
    StartServer();
    ::setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
    EXPECT_EQ(Narrow(Post("RID=x", "localhost").text), "Success");

    // Names go into the certificate as they are: anything else is refused.
    for (const std::string bad : {"", "a,DNS:evil.example", "two words", "x\ny"}) {
        EXPECT_FALSE(MakeSelfSigned(*dir_ + "/bad", {bad}, again, error)) << bad;
    }
}

// Everything the header alone decides is answered at once: the body is never waited
// for (the request below announces one and never sends it).
TEST_F(RegServerTest, RefusalsComeBeforeTheBodyIsRead) {
    const std::string head = "POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const struct {
        std::string request;
        int status;
        std::string body;
    } table[] = {
        {head + form + "Content-Encoding: gzip\r\nContent-Length: 40\r\n\r\n", 415,
         "Refused: no Content-Encoding is accepted"},
        {head + form + "Content-Encoding: identity\r\nContent-Length: 40\r\n\r\n", 415,
         "Refused: no Content-Encoding is accepted"},
        {head + form + "Content-Encoding: br\r\nContent-Length: 40\r\n\r\n", 415,
         "Refused: no Content-Encoding is accepted"},
        {head + form + "Transfer-Encoding: chunked\r\n\r\n", 501,
         "Refused: no Transfer-Encoding is accepted"},
        {head + form + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
         "Refused: no Transfer-Encoding is accepted"},
        {head + form + "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "Refused"},
        {head + form + "\r\n", 411, "Refused: Content-Length required"},
        {head + form + "Content-Length: 40\r\nContent-Length: 40\r\n\r\n", 400,
         "Refused: duplicate Content-Length"},
        {head + form + "Content-Length: 40\r\nContent-Length: 41\r\n\r\n", 400, "Refused"},
        {head + form + "Content-Length: 1025\r\n\r\n", 413, "Refused: body too large"},
        {head + form + "Content-Length: 99999999999999999999999999\r\n\r\n", 400, "Refused"},
        {head + form + "Content-Length: -1\r\n\r\n", 400, "Refused"},
        {head + "Content-Type: text/plain\r\nContent-Length: 40\r\n\r\n", 415,
         "Refused: Content-Type must be application/x-www-form-urlencoded"},
    };
    const auto ctx = test::MakeClientContext(certs_->caCert);
    for (const auto& row : table) {
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.Send(row.request));
        bool closed = false;
        // Well inside the 1 s silence the server allows: the answer did not wait for it.
        const std::string response = client.ReadAll(800ms, closed);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request;
        EXPECT_EQ(ResponseBody(response), row.body) << row.request;
        EXPECT_TRUE(closed) << row.request;
    }
    EXPECT_TRUE(store_->Ids().empty());
    const std::string log = ReadFile(logFile_);
    EXPECT_NE(log.find("POST /wowinfo.php -> 415 Refused: no Content-Encoding is accepted"),
              std::string::npos)
        << log;
}

// A request is acted on only when it arrived whole and in time: one cut short by the
// client, and one whose last byte comes after the deadline, change nothing.
TEST_F(RegServerTest, ACutRequestIsNeverActedOn) {
    const std::string body = "ID=cut&KAP=" + kKap1 + "&WKP=" + kWkp1;
    const std::string request =
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", body);
    const auto ctx = test::MakeClientContext(certs_->caCert);
    {
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.Send(request.substr(0, request.size() - 1)));
    }  // gone with one byte missing
    {
        TlsClient late(ctx.get(), port_);
        ASSERT_TRUE(late.Handshake());
        ASSERT_TRUE(late.Send(request.substr(0, request.size() - 8)));
        // Each byte well within the 1 s silence, the last one after the 3 s deadline.
        bool cut = false;
        for (std::size_t i = request.size() - 8; i < request.size() && !cut; ++i) {
            std::this_thread::sleep_for(500ms);
            cut = !late.Send(request.substr(i, 1));
        }
        bool closed = cut;
        std::string got;
        if (!cut) {
            got = late.ReadAll(3s, closed);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.find("Success"), std::string::npos) << got;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(store_->Ids().empty());
    EXPECT_NE(ReadFile(logFile_).find("connection cut off: over the connection deadline"),
              std::string::npos);
    EXPECT_EQ(ReadFile(logFile_).find("register id=\"cut\""), std::string::npos);
    // The same request, whole and in time, is taken.
    EXPECT_EQ(Answer(body), "Success");
}

// A whole, valid form under a Content-Length that promises 10 bytes more has not
// arrived: the client ending there, with a TLS close_notify or with a bare TCP close,
// leaves nothing stored.
TEST_F(RegServerTest, ABodyShorterThanItsLengthIsNeverActedOn) {
    // A whole form, under a length 10 bytes longer than it.
    const auto overstated = [](const std::string& body) {
        std::string request =
            RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", body);
        const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        const std::size_t at = request.find(length);
        if (at != std::string::npos) {
            request.replace(at, length.size(),
                            "Content-Length: " + std::to_string(body.size() + 10) + "\r\n");
        }
        return request;
    };
    const auto ctx = test::MakeClientContext(certs_->caCert);
    const struct {
        const char* id;
        bool closeNotify;
    } kEndings[] = {{"short-close-notify", true}, {"short-tcp-close", false}};
    for (const auto& ending : kEndings) {
        const std::string body = std::string("ID=") + ending.id + "&KAP=" + kKap1 + "&WKP=" + kWkp1;
        const std::string request = overstated(body);
        ASSERT_NE(request.find("Content-Length: " + std::to_string(body.size() + 10)),
                  std::string::npos);
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake()) << ending.id;
        ASSERT_TRUE(client.Send(request)) << ending.id;
        if (ending.closeNotify) {
            client.CloseNotify();
            bool closed = false;
            const std::string got = client.ReadAll(3s, closed);
            EXPECT_TRUE(closed) << ending.id;
            EXPECT_EQ(got.find("Success"), std::string::npos) << ending.id << ": " << got;
        } else {
            client.Abort();
        }
    }
    // The server's side of the bare close, and any store work it might start, settle.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(logFile_).find("register id=\"short"), std::string::npos);
    // The same body under its true length is taken.
    EXPECT_EQ(Answer("ID=short-close-notify&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
}

TEST_F(RegServerTest, RegistrationsPerAddressAreRateLimited) {
    StopServer();
    config_.rateBurst = 3;
    config_.rateEvery = std::chrono::hours(1);
    StartServer();
    const std::string reg = "ID=busy&KAP=" + kKap1 + "&WKP=" + kWkp1;
    EXPECT_EQ(Answer(reg), "Success");
    EXPECT_EQ(Answer("RID=busy"), "Success");
    EXPECT_EQ(Answer(reg), "Success");
    EXPECT_EQ(Answer("RID=busy"), "Refused: too many registrations from this address; try later");
    EXPECT_EQ(Answer("ID=more&KAP=" + kKap1 + "&WKP=" + kWkp1),
              "Refused: too many registrations from this address; try later");
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"busy"});
    // Another address has a bucket of its own.
    const auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient other(ctx.get(), port_, "localhost", "127.0.0.3");
    ASSERT_TRUE(other.Handshake());
    ASSERT_TRUE(other.Send(
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", "RID=busy")));
    bool closed = false;
    EXPECT_EQ(ResponseBody(other.ReadAll(5s, closed)), "Success");
    EXPECT_TRUE(store_->Ids().empty());
    EXPECT_NE(ReadFile(logFile_).find(
                  "POST /wowinfo.php -> 429 Refused: too many registrations from this address"),
              std::string::npos);
}

TEST_F(RegServerTest, RegistrationsHeldPerAddressAreCappedButOverwritesAreNotNew) {
    StopServer();
    config_.maxRegistrationsPerAddress = 3;
    StartServer();
    const auto reg = [](const std::string& id) {
        return "ID=" + id + "&KAP=" + kKap1 + "&WKP=" + kWkp1;
    };
    const std::string full = "Refused: this address holds as many registrations as one address may";
    for (const char* id : {"nat-1", "nat-2", "nat-3"}) {
        EXPECT_EQ(Answer(reg(id)), "Success") << id;
    }
    EXPECT_EQ(Answer(reg("nat-4")), full);
    EXPECT_EQ(Answer(reg("nat-1") + "&OW=1"), "Success") << "an overwrite is not a new one";
    EXPECT_EQ(Answer(reg("nat-2")), "IDExist");
    // Another address has room of its own.
    const auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient other(ctx.get(), port_, "localhost", "127.0.0.3");
    ASSERT_TRUE(other.Handshake());
    ASSERT_TRUE(other.Send(
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", reg("elsewhere"))));
    bool closed = false;
    EXPECT_EQ(ResponseBody(other.ReadAll(5s, closed)), "Success");
    // A withdrawal frees a place.
    EXPECT_EQ(Answer("RID=nat-2"), "Success");
    EXPECT_EQ(Answer(reg("nat-4")), "Success");
    EXPECT_EQ(Answer(reg("nat-5")), full);
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"elsewhere", "nat-1", "nat-3", "nat-4"}));
    EXPECT_NE(ReadFile(logFile_).find("register id=\"nat-5\" -> 429 " + full), std::string::npos);
}

TEST_F(RegServerTest, RegistrationsHeldInAllAreCappedCountingThoseLoadedAtStart) {
    const auto reg = [](const std::string& id) {
        return "ID=" + id + "&KAP=" + kKap1 + "&WKP=" + kWkp1;
    };
    EXPECT_EQ(Answer(reg("old-1")), "Success");
    EXPECT_EQ(Answer(reg("old-2")), "Success");
    StopServer();
    config_.maxRegistrations = 3;
    StartServer();
    const std::string full = "Refused: the server holds as many registrations as it may";
    EXPECT_EQ(Answer(reg("new-1")), "Success");
    EXPECT_EQ(Answer(reg("new-2")), full);
    EXPECT_EQ(Answer(reg("old-1") + "&OW=1"), "Success") << "an overwrite is not a new one";
    EXPECT_EQ(Answer("RID=old-2"), "Success");
    EXPECT_EQ(Answer(reg("new-2")), "Success");
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"new-1", "new-2", "old-1"}));
}

TEST_F(RegServerTest, TheBucketRefillsOverTime) {
    StopServer();
    config_.rateBurst = 1;
    config_.rateEvery = 300ms;
    StartServer();
    EXPECT_EQ(Answer("RID=a"), "Success");
    EXPECT_EQ(Answer("RID=a"), "Refused: too many registrations from this address; try later");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Answer("RID=a"), "Success");
}

void SetAge(const std::string& db, const std::string& id, long seconds) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    const SqliteHandle handle(raw);
    const std::string sql = "UPDATE registrations SET registered_at = strftime('%s','now') - " +
                            std::to_string(seconds) + " WHERE id = CAST('" + id + "' AS BLOB)";
    ASSERT_EQ(sqlite3_exec(handle.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_changes(handle.get()), 1) << id;
}

TEST_F(RegServerTest, RegistrationsNeverWithdrawnExpire) {
    // The ages are set while no periodic pass can run, so a pass cannot fall between
    // aging "renewed" and its overwrite.
    StopServer();
    config_.expireAfter = std::chrono::hours(24 * 21);
    config_.expireEvery = std::chrono::hours(1);
    StartServer();
    EXPECT_EQ(Answer("ID=old&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    EXPECT_EQ(Answer("ID=young&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    EXPECT_EQ(Answer("ID=renewed&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    SetAge(db_, "old", 21 * 24 * 3600 + 60);
    SetAge(db_, "young", 20 * 24 * 3600);
    SetAge(db_, "renewed", 22 * 24 * 3600);
    // An overwrite starts the time again.
    EXPECT_EQ(Answer("ID=renewed&KAP=" + kKap2 + "&WKP=" + kWkp2 + "&OW=1"), "Success");

    const auto waitFor = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    };
    const auto logged = [&](const std::string& line) {
        return ReadFile(logFile_).find(line) != std::string::npos;
    };

    // The pass at start-up.
    StopServer();
    config_.expireEvery = 200ms;
    StartServer();
    waitFor([&] { return !store_->Find("old") && logged("expired 1 registration(s)"); });
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"renewed", "young"}));
    EXPECT_TRUE(logged("expired 1 registration(s) never withdrawn")) << ReadFile(logFile_);
    EXPECT_EQ(Answer("ID=old&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");  // free again

    // The periodic pass.
    SetAge(db_, "young", 22 * 24 * 3600);
    waitFor([&] { return !store_->Find("young"); });
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"old", "renewed"}));
}

TEST(RegistrationStoreMigration, ADatabaseWithoutTimesIsUpgradedAndKept) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-migrate");
    const std::string db = dir + "/old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const SqliteHandle handle(raw);
        ASSERT_EQ(sqlite3_exec(handle.get(),
                               "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL,"
                               " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT);"
                               "INSERT INTO registrations VALUES (CAST('kept' AS BLOB),"
                               " 'Kq7Wm3Xp9Lr2Tn5V', 'Wd4Hs8Jf1Gb6Nc0M', NULL);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    std::string error;
    auto store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    const auto kept = store->Find("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->kap, "Kq7Wm3Xp9Lr2Tn5V");
    // Its clock starts at the upgrade: nothing expires at the first start.
    EXPECT_EQ(store->Expire(std::chrono::hours(1), error), 0) << error;
    EXPECT_EQ(store->Ids(), std::vector<std::string>{"kept"});
    Registration reg;
    reg.id = "new";
    std::copy(kKap2.begin(), kKap2.end(), reg.kap.begin());
    std::copy(kWkp2.begin(), kWkp2.end(), reg.wkp.begin());
    EXPECT_EQ(store->Register(reg, error), RegistrationStore::Outcome::Stored) << error;
    // Opening again changes nothing more.
    store.reset();
    store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->Ids(), (std::vector<std::string>{"kept", "new"}));
    SetAge(db, "kept", 7200);
    EXPECT_EQ(store->Expire(std::chrono::hours(1), error), 1) << error;
    EXPECT_EQ(store->Ids(), std::vector<std::string>{"new"});
}

// A plain TCP client sending bytes that are no TLS handshake.
void NotTls(std::uint16_t port, const std::string& bytes) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    char buf[256];
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(fd.get(), buf, sizeof buf, 0) > 0) {
    }
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(RegServerTest, FailedHandshakesAreLoggedWithTheirPeerAtABoundedRate) {
    StopServer();
    config_.handshakeLogsPerMinute = 3;
    StartServer();
    for (int i = 0; i < 6; ++i) {
        NotTls(port_, "GET / HTTP/1.0\r\n\r\n");
    }
    std::this_thread::sleep_for(100ms);
    std::string log = ReadFile(logFile_);
    EXPECT_EQ(Count(log, "127.0.0.1:"), 3u) << log;
    EXPECT_EQ(Count(log, " TLS handshake failed: "), 3u) << log;
    // Silent ones are cut at the silence bound and count against the same budget.
    NotTls(port_, "");
    log = ReadFile(logFile_);
    EXPECT_EQ(Count(log, "127.0.0.1:"), 3u) << log;

    StopServer();
    config_.handshakeLogsPerMinute = 10;
    StartServer();
    NotTls(port_, "");
    log = ReadFile(logFile_);
    EXPECT_EQ(Count(log, " connection cut off: silent for too long"), 1u) << log;

    // What was left out is counted when the next window opens.
    StopServer();
    config_.handshakeLogsPerMinute = 2;
    config_.handshakeLogWindow = 1s;
    StartServer();
    for (int i = 0; i < 5; ++i) {
        NotTls(port_, "not a handshake");
    }
    std::this_thread::sleep_for(1200ms);
    NotTls(port_, "not a handshake");
    std::this_thread::sleep_for(100ms);
    log = ReadFile(logFile_);
    EXPECT_NE(log.find("3 more failed TLS handshakes were not logged"), std::string::npos) << log;
    EXPECT_EQ(Answer("RID=x"), "Success");  // and the server goes on
}

TEST_F(RegServerTest, ExtraRoutesAnswerAsynchronouslyWithTheirOwnLimits) {
    StopServer();
    std::string error;
    store_ = RegistrationStore::Open(db_, error);
    ASSERT_TRUE(store_) << error;
    log_ = std::make_unique<Log>();
    ASSERT_TRUE(log_->OpenFile(logFile_, error)) << error;
    server_ = std::make_unique<RegServer>(*log_);
    Route route;
    route.prefix = "/admin/";
    route.handler = [](HttpRequest req, std::function<void(HttpResponse)> respond) {
        std::string cookie;
        for (const auto& [name, value] : req.headers) {
            if (name == "Cookie") {
                cookie = value;
            }
        }
        // Answered later from another thread, as slow work would be.
        std::thread([req = std::move(req), cookie, respond = std::move(respond)] {
            std::this_thread::sleep_for(50ms);
            HttpResponse r;
            r.status = 201;
            r.contentType = "text/html";
            r.headers = {{"Set-Cookie", "s=1; HttpOnly; Secure"}};
            r.body = req.method + " " + req.target + " " + cookie + " " +
                     std::to_string(req.body.size()) + " " + req.peer.substr(0, 10);
            respond(std::move(r));
        }).detach();
    };
    ASSERT_TRUE(server_->AddRoute(route));
    EXPECT_FALSE(server_->AddRoute(route)) << "the same prefix twice";
    Route hiding = route;
    hiding.prefix = "/wow";
    EXPECT_FALSE(server_->AddRoute(hiding)) << "a prefix hiding the registration path";
    ASSERT_TRUE(server_->Listen(config_, error)) << error;
    ASSERT_TRUE(server_->Serve(*store_, error)) << error;
    port_ = static_cast<std::uint16_t>(server_->Port());

    const std::string big(3000, 'b');  // over the registration path's 1 KiB
    const struct {
        std::string request;
        int status;
        std::string body;
    } table[] = {
        {"GET /admin/list?x=1 HTTP/1.1\r\nHost: localhost\r\nCookie: s=0\r\n\r\n", 201,
         "GET /admin/list?x=1 s=0 0 127.0.0.1:"},
        {RawRequest("POST", "/admin/login", "application/x-www-form-urlencoded", big), 201,
         "POST /admin/login  3000 127.0.0.1:"},
        {RawRequest("POST", "/admin/login", "application/x-www-form-urlencoded",
                    std::string(4097, 'b')),
         413, "Refused: body too large"},
        {RawRequest("PUT", "/admin/x", "text/plain", "x"), 405, "Refused: method not allowed"},
        {RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", big), 413,
         "Refused: body too large"},
        {RawRequest("POST", "/admin", "application/x-www-form-urlencoded", "x"), 404, "Not found"},
    };
    const auto ctx = test::MakeClientContext(certs_->caCert);
    for (const auto& row : table) {
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.Send(row.request));
        bool closed = false;
        const std::string response = client.ReadAll(5s, closed);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request.substr(0, 80);
        EXPECT_EQ(ResponseBody(response), row.body) << row.request.substr(0, 80);
        if (row.status == 201) {
            EXPECT_NE(response.find("Set-Cookie: s=1; HttpOnly; Secure\r\n"), std::string::npos);
            EXPECT_NE(response.find("Content-Type: text/html\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(Answer("RID=x"), "Success");  // the registration path is untouched
}

TEST(AnswerRawRequest, TheSameAnswersWithoutSockets) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-raw");
    std::string error;
    auto store = RegistrationStore::Open(dir + "/raw.db", error);
    ASSERT_TRUE(store) << error;
    Log log;
    ASSERT_TRUE(log.OpenFile(dir + "/raw.log", error));
    const std::string form = "application/x-www-form-urlencoded";
    const std::string reg = "ID=raw&KAP=" + kKap1 + "&WKP=" + kWkp1;
    const struct {
        std::string request;
        int status;  // 0: no answer at all
        std::string body;
    } table[] = {
        {RawRequest("POST", "/wowinfo.php", form, reg), 200, "Success"},
        {RawRequest("POST", "/wowinfo.php", form, reg), 200, "IDExist"},
        {RawRequest("GET", "/wowinfo.php", "", ""), 405, "Refused: only POST"},
        {RawRequest("POST", "/elsewhere", form, reg), 404, "Not found"},
        {RawRequest("POST", "/wowinfo.php", form, "ID=x"), 400, "Refused: missing WKP"},
        {"POST /wowinfo.php HTTP/1.1\r\nContent-Type: " + form +
             "\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         415, "Refused: no Content-Encoding is accepted"},
        {"POST /wowinfo.php HTTP/1.1\r\nContent-Type: " + form +
             "\r\nContent-Length: " + std::to_string(reg.size() + 5) + "\r\n\r\n" + reg,
         0, ""},  // cut short
        {"garbage\r\n\r\n", 400, "Refused"},
        {RawRequest("POST", "/wowinfo.php", form, "RID=raw"), 200, "Success"},
    };
    for (const auto& row : table) {
        const std::string response = AnswerRawRequest(row.request, *store, log);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request;
        EXPECT_EQ(ResponseBody(response), row.body) << row.request;
    }
    EXPECT_TRUE(store->Ids().empty());
}

// The self-signed mode writes keys as whoever runs it, often root: nothing planted in
// its folder may redirect a write, and its CA may vouch for the names given only.
TEST(SelfSigned, PlantedLinksAreReplacedNotFollowed) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-plant");
    const std::string own = dir + "/own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious\n";
    for (const char* name : {"server.key", "server.pem", "ca.key", "ca.pem"}) {
        ASSERT_EQ(::symlink(victim.c_str(), (own + "/" + name).c_str()), 0);
    }
    SelfSignedFiles files;
    std::string error;
    ASSERT_TRUE(MakeSelfSigned(own, {"localhost"}, files, error)) << error;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    for (const std::string& path :
         {files.serverKey, files.serverCert, files.caCert, own + "/ca.key"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is still a link";
        const bool secret = path.ends_with(".key");
        EXPECT_EQ(st.st_mode & 0777, secret ? 0600u : 0644u) << path;
    }
    // Nothing left behind under a temporary name.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(own)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 4u);
}

TEST(SelfSigned, FoldersThatAreNotTheUsersOwnAreRefused) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-folders");
    SelfSignedFiles files;
    std::string error;
    // A link to a folder.
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_FALSE(MakeSelfSigned(dir + "/link", {"localhost"}, files, error));
    EXPECT_NE(error.find(dir + "/link: "), std::string::npos) << error;
    // Writable by others.
    ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0777), 0);
    EXPECT_FALSE(MakeSelfSigned(dir + "/open", {"localhost"}, files, error));
    EXPECT_EQ(error, dir + "/open: writable by group or others; refusing to write keys there");
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0775), 0);
    EXPECT_FALSE(MakeSelfSigned(dir + "/open", {"localhost"}, files, error));
    // Another user's (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((dir + "/theirs").c_str(), 0755), 0);
        ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(MakeSelfSigned(dir + "/theirs", {"localhost"}, files, error));
        EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/real/ca.key"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/open/ca.key"));
    // The user's own folder, closed to others' writes, is fine.
    EXPECT_TRUE(MakeSelfSigned(dir + "/real", {"localhost"}, files, error)) << error;
}

bool VerifiesUnder(const std::string& caFile, X509* cert) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    if (X509_STORE_load_file(store.get(), caFile.c_str()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return false;
    }
    return X509_verify_cert(ctx.get()) == 1;
}

TEST(SelfSigned, TheCaVouchesForItsNamesOnly) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-constraints") + "/ca";
    SelfSignedFiles files;
    std::string error;
    ASSERT_TRUE(MakeSelfSigned(dir, {"wake.example.net", "192.0.2.7"}, files, error)) << error;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> keyFile(
        std::fopen((dir + "/ca.key").c_str(), "r"), &std::fclose);
    ASSERT_TRUE(keyFile);
    const x509::Key caKey(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<std::FILE, decltype(&std::fclose)> caFile(std::fopen(files.caCert.c_str(), "r"),
                                                              &std::fclose);
    const x509::Certificate ca(PEM_read_X509(caFile.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(caKey && ca);
    // Whoever holds the CA key signs for names of their choosing.
    const struct {
        std::string san;
        bool vouched;
    } table[] = {
        {"DNS:wake.example.net", true},
        {"DNS:host.wake.example.net", true},
        {"IP:192.0.2.7", true},
        {"DNS:bank.example.com", false},
        {"DNS:example.net", false},
        {"IP:192.0.2.8", false},
        {"DNS:wake.example.net.evil.example", false},
    };
    for (const auto& row : table) {
        const x509::Key key(EVP_EC_gen("P-256"));
        const x509::Certificate cert = x509::Issue({"test",
                                                    "test",
                                                    -60,
                                                    3600,
                                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                                     {NID_ext_key_usage, "serverAuth"},
                                                     {NID_subject_alt_name, row.san}}},
                                                   key.get(), ca.get(), caKey.get());
        ASSERT_TRUE(cert) << row.san;
        EXPECT_EQ(VerifiesUnder(files.caCert, cert.get()), row.vouched) << row.san;
    }
    // Asking for a name the kept CA may not vouch for makes a new CA that may.
    const std::string firstCa = ReadFile(files.caCert);
    ASSERT_TRUE(MakeSelfSigned(dir, {"wake.example.net"}, files, error)) << error;
    EXPECT_EQ(ReadFile(files.caCert), firstCa);
    ASSERT_TRUE(MakeSelfSigned(dir, {"other.example.org"}, files, error)) << error;
    EXPECT_NE(ReadFile(files.caCert), firstCa);
}

}  // namespace
}  // namespace vantoro::regserver
