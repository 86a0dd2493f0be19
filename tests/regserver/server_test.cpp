// The registration server on loopback, met by the application's own HTTPS client
// (SystemTransport, SendRegistrationRequest) and by a bare TLS client for what the
// application never sends.
#include "regserver/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arming/records.h"
#include "registration/registration.h"
#include "regserver/self_signed.h"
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

TEST_F(RegServerTest, WithEveryWorkerHeldTheNextClientWaitsAndIsServed) {
    StopServer();
    config_.threads = 2;
    config_.queuedConnections = 1;
    StartServer();
    auto ctx = test::MakeClientContext(certs_->caCert);
    // Two clients take both workers and stall there.
    std::vector<std::unique_ptr<TlsClient>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<TlsClient>(ctx.get(), port_));
        ASSERT_TRUE(stalled.back()->Handshake());
        ASSERT_TRUE(stalled.back()->Send("POST /wowinfo.php HTTP/1.1\r\n"));
    }
    // The next one is queued, not refused, and answered once a worker is free again: not
    // before the stalled ones are cut off by the 1 s read time-out.
    const auto before = std::chrono::steady_clock::now();
    TlsClient next(ctx.get(), port_);
    ASSERT_TRUE(next.Handshake());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms) << "served beyond the bound";
    ASSERT_TRUE(next.Send(RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded",
                                     "ID=patient&KAP=" + kKap1 + "&WKP=" + kWkp1)));
    bool closed = false;
    const std::string response = next.ReadAll(10s, closed);
    EXPECT_EQ(ResponseBody(response), "Success");
    for (auto& client : stalled) {
        client->ReadAll(5s, closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"patient"});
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
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port_));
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

}  // namespace
}  // namespace vantoro::regserver
