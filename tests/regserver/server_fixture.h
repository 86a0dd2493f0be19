// The registration server on loopback for the server's tests: a fresh server and database
// per test, met by the application's own HTTPS client (SystemTransport,
// SendRegistrationRequest) and by a bare TLS client for what the application never sends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registration/registration.h"
#include "regserver/core/log.h"
#include "regserver/https/server.h"
#include "regserver/store/registration_store.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver {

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

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, because the
// failed stream yields an empty iterator range. The extra parentheses stop the first argument
// being parsed as a function declaration.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies each byte into its own UTF-16 unit, so the result is only correct for ASCII text.
inline std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Truncates each UTF-16 unit to one char, so it round-trips only ASCII text.
inline std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Stands in for the user: it records every message shown and counts each OK/Cancel question,
// answering with answerOk, so tests can check what the application would have shown.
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
    // Runs once per suite. All tests share one temporary directory and one certificate set, and
    // with SIGPIPE ignored a write to a closed socket returns an error instead of ending the
    // process.
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // a client the server cut off may still be writing
        dir_ = std::make_unique<std::string>(vantoro::test::MakeTempDir("regserver-test"));
        std::string error;
        auto certs = vantoro::test::MakeTestCerts(*dir_ + "/certs", &error);
        // An assertion here only leaves SetUpTestSuite and leaves certs_ null, which is why SetUp
        // checks it first.
        ASSERT_TRUE(certs) << error;
        certs_ = std::make_unique<vantoro::test::TestCerts>(*certs);
    }
    static void TearDownTestSuite() {
        certs_.reset();
        dir_.reset();
    }

    void SetUp() override {
        ASSERT_NE(certs_, nullptr);
        ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
        // Naming the database and log after the test gives each test its own files in the shared
        // directory.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        db_ = *dir_ + "/" + name + ".db";
        logFile_ = *dir_ + "/" + name + ".log";
        config_.host = "127.0.0.1";
        // Port 0 lets the system choose a free port, which StartServer reads back into port_.
        config_.port = 0;
        config_.certFile = certs_->server.cert;
        config_.keyFile = certs_->server.key;
        config_.ioTimeout = 1s;
        config_.connectionDeadline = 3s;
        StartServer();
    }

    void TearDown() override { StopServer(); }

    // The store and log are created first because the server is built with references to both.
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

    // Teardown runs in reverse order, server first, since it refers to the log and store. Calling
    // StopServer then StartServer restarts on the same database, possibly on a new port.
    void StopServer() {
        server_.reset();
        log_.reset();
        store_.reset();
    }

    // The host parameter lets a test reach the same port under another name, such as 127.0.0.1.
    std::u16string Url(const std::string& host = "localhost") const {
        return Widen("https://" + host + ":" + std::to_string(port_) + "/wowinfo.php");
    }

    // The body's bytes are viewed in place as a span and sent through the application's own
    // transport.
    ExchangeResult Post(const std::string& body, const std::string& host = "localhost") {
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        return SystemTransport().Exchange(Url(host), bytes);
    }

    // A failed exchange records a non-fatal failure, and the text is still returned.
    std::string Answer(const std::string& body) {
        const ExchangeResult r = Post(body);
        EXPECT_EQ(r.status, ExchangeResult::Status::Completed) << r.error;
        return Narrow(r.text);
    }

    // Bypasses the application client: it completes a handshake that trusts the test CA, sends the
    // request bytes verbatim, and reads until close or 10 seconds. The closed flag is ignored.
    std::string Raw(const std::string& request) {
        auto ctx = test::MakeClientContext(certs_->caCert);
        TlsClient client(ctx.get(), port_);
        EXPECT_TRUE(client.Handshake());
        EXPECT_TRUE(client.Send(request));
        bool closed = false;
        return client.ReadAll(10s, closed);
    }

    // Both pointers are static so the whole suite shares them. They are filled in SetUpTestSuite
    // and released in TearDownTestSuite.
    static inline std::unique_ptr<std::string> dir_;
    static inline std::unique_ptr<vantoro::test::TestCerts> certs_;
    std::string db_;
    std::string logFile_;
    ServerConfig config_;
    // Empty until StartServer opens the store, and empty again after StopServer.
    std::optional<RegistrationStore> store_;
    std::unique_ptr<Log> log_;
    std::unique_ptr<RegServer> server_;
    std::uint16_t port_ = 0;
};

// Backdates a registration by `seconds`, as if it had been made that long ago.
inline void SetAge(const std::string& db, const std::string& id, long seconds) {
    // Opens the database directly, and SqliteHandle closes it when the function returns.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    const SqliteHandle handle(raw);
    // Sets registered_at to the current Unix time minus seconds, so seconds = 3600 marks the row
    // as made one hour ago.
    const std::string sql = "UPDATE registrations SET registered_at = strftime('%s','now') - " +
                            std::to_string(seconds) + " WHERE id = CAST('" + id + "' AS BLOB)";
    ASSERT_EQ(sqlite3_exec(handle.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Exactly one row must change, so an unknown id fails the test and the id is printed.
    ASSERT_EQ(sqlite3_changes(handle.get()), 1) << id;
}

}  // namespace vantoro::regserver
