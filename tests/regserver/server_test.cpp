// The registration server's answers: registering, overwriting and withdrawing, refusals
// before and after the body, what reaches the log, extra routes, and the same answers
// without sockets.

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
#include "regserver/certs/self_signed.h"
#include "regserver/certs/x509.h"
#include "regserver/https/raw_request.h"
#include "regserver/store/registration_store.h"
#include "tests/regserver/server_fixture.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

// Covers a first registration, a refused repeat, an overwrite, a restart, and withdrawals, then
// checks the outcome each one leaves in the log.
TEST_F(RegServerTest, RegisterExistOverwriteWithdrawSurvivingARestart) {
    const std::string first = "ID=pc-1&KAP=" + kKap1 + "&WKP=" + kWkp1 + "&AKP=" + kAkp1;
    const std::string second = "ID=pc-1&KAP=" + kKap2 + "&WKP=" + kWkp2;
    EXPECT_EQ(Answer(first), "Success");
    // The same id sent without OW is answered IDExist.
    EXPECT_EQ(Answer(second), "IDExist");
    auto stored = store_->Find("pc-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kap, kKap1);  // "IDExist" changed nothing
    EXPECT_EQ(stored->akp, kAkp1);

    // The overwrite replaces the whole row: the AKP from the first registration is gone because
    // the second body has none.
    EXPECT_EQ(Answer(second + "&OW=1"), "Success");
    stored = store_->Find("pc-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kap, kKap2);
    EXPECT_EQ(stored->wkp, kWkp2);
    EXPECT_FALSE(stored->akp.has_value());
    // The stored id checked after the restart is "a&b=c". The "&b=c" stays part of the ID value
    // instead of becoming a key of its own.
    EXPECT_EQ(Answer("ID=a&b=c&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");

    StopServer();
    StartServer();
    // Ids come back in byte order, so "a&b=c" sorts before "pc-1".
    EXPECT_EQ((store_->Ids()), (std::vector<std::string>{"a&b=c", "pc-1"}));
    EXPECT_EQ(Answer(first), "IDExist");  // the restarted server knows it too

    EXPECT_EQ(Answer("RID=pc-1"), "Success");
    EXPECT_FALSE(store_->Find("pc-1"));
    EXPECT_EQ(Answer("RID=pc-1"), "Success");  // withdrawing twice is no error
    EXPECT_EQ(Answer(first), "Success");       // free again

    // Each outcome is logged with its detail in parentheses, such as stored, replaced, removed or
    // was not registered.
    const std::string log = ReadFile(logFile_);
    // Log entries carry the peer's address.
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"pc-1\" ack -> Success (stored)"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"pc-1\" -> IDExist"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"pc-1\" overwrite -> Success (replaced)"), std::string::npos);
    EXPECT_NE(log.find("withdraw id=\"pc-1\" -> Success (removed)"), std::string::npos) << log;
    EXPECT_NE(log.find("withdraw id=\"pc-1\" -> Success (was not registered)"), std::string::npos);
}

// Goes through the client's own registration code against this server, including the question the
// client asks when the id exists.
TEST_F(RegServerTest, TheClientsOverwriteQuestionLeadsToAStoredOverwrite) {
    // prompts counts how often the overwrite question is asked, keeps anything shown, and answers
    // with answerOk.
    NoPrompts prompts;
    RegistrationPorts ports{SystemTransport(), prompts, [](int) {}};
    RegistrationBody body{};
    const std::string text = "ID=desk&KAP=" + kKap1 + "&WKP=" + kWkp1;
    // postStr is zero-filled by the braces and filled in place; the length is passed separately.
    std::copy(text.begin(), text.end(), body.postStr.begin());
    const int length = static_cast<int>(text.size());
    // 0 means success. A new id raises no question.
    EXPECT_EQ(SendRegistrationRequest(Url(), body, length, ports), 0);
    EXPECT_EQ(prompts.asked, 0);

    RegistrationBody again{};
    const std::string text2 = "ID=desk&KAP=" + kKap2 + "&WKP=" + kWkp2;
    std::copy(text2.begin(), text2.end(), again.postStr.begin());
    // The new keys meet IDExist. The client asks once, the answer is yes, and the overwrite is
    // stored with nothing shown to the user.
    EXPECT_EQ(SendRegistrationRequest(Url(), again, static_cast<int>(text2.size()), ports), 0);
    EXPECT_EQ(prompts.asked, 1);
    EXPECT_TRUE(prompts.shown.empty());
    ASSERT_TRUE(store_->Find("desk"));
    EXPECT_EQ(store_->Find("desk")->wkp, kWkp2);

    prompts.answerOk = false;
    // The first body again meets IDExist; declining the question returns -1 and leaves the stored
    // WKP unchanged.
    EXPECT_EQ(SendRegistrationRequest(Url(), body, length, ports), -1);
    EXPECT_EQ(store_->Find("desk")->wkp, kWkp2);

    RegistrationBody withdrawal{};
    const std::string rid = "RID=desk";
    std::copy(rid.begin(), rid.end(), withdrawal.postStr.begin());
    // A withdrawal needs no question and empties the store.
    EXPECT_EQ(SendRegistrationRequest(Url(), withdrawal, static_cast<int>(rid.size()), ports), 0);
    EXPECT_TRUE(store_->Ids().empty());
}

// Each malformed body must be answered with its own refusal text, while the registration "keep"
// stays exactly as stored.
TEST_F(RegServerTest, MalformedBodiesAreRefusedAndChangeNothing) {
    ASSERT_EQ(Answer("ID=keep&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    // The rows with OW=1 show that an overwrite request gets no exemption from the format checks.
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
        // Completed means the HTTP exchange itself went through; the refusal is carried in the
        // answer text.
        const ExchangeResult r = Post(row.body);
        EXPECT_EQ(r.status, ExchangeResult::Status::Completed) << row.body;
        EXPECT_EQ(Narrow(r.text), row.answer) << row.body;
    }
    // None of the refused bodies changed the stored KAP or added an id.
    const auto stored = store_->Find("keep");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kap, kKap1);
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"keep"});
}

// Wrong method, path or content type are refused with their own status codes, and the store stays
// empty.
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
        // Raw sends the request text as given and returns the whole response, headers included.
        const std::string response = Raw(row.request);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request;
        EXPECT_EQ(ResponseBody(response), row.body) << row.request;
    }
    EXPECT_TRUE(store_->Ids().empty());
    // The same request, put right, is taken: the refusals were about the request alone.
    const std::string response = Raw(RawRequest("POST", "/wowinfo.php", form, good));
    // The same body, sent correctly, is taken, which shows each refusal came from the request line
    // or headers alone.
    EXPECT_EQ(ResponseStatus(response), 200);
    EXPECT_EQ(ResponseBody(response), "Success");
}

// A database that cannot be written must produce a server-error answer instead of Success.
TEST_F(RegServerTest, AChangeThatCannotBeCommittedIsNoSuccess) {
    // Another process holds the database: the change cannot be written in time.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    const SqliteHandle other(raw);
    // The server may still be at its start-up work on the file (the expiry pass): wait
    // for it rather than fail to take the lock.
    sqlite3_busy_timeout(other.get(), 5000);
    // BEGIN EXCLUSIVE holds the database lock from this second connection until the ROLLBACK
    // below.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string body = "ID=blocked&KAP=" + kKap1 + "&WKP=" + kWkp1;
    // Registration and withdrawal each report their own failure text.
    EXPECT_EQ(Answer(body), "Server error: the registration was not stored");
    EXPECT_EQ(Answer("RID=blocked"), "Server error: the registration was not removed");
    // Releasing the lock lets the same registration succeed afterwards.
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(store_->Ids().empty());
    EXPECT_EQ(Answer(body), "Success");
    // The log records the failed store with a reason after "not stored: ".
    EXPECT_NE(ReadFile(logFile_).find("register id=\"blocked\" -> not stored: "),
              std::string::npos);
}

// Store work waits on the disk (or, here, on another process's lock) off the event loop:
// with one loop thread, another client is answered while a registration is held up.
TEST_F(RegServerTest, AStoreHeldUpDoesNotHoldUpTheLoop) {
    // One loop thread, so a loop blocked on the store would also block the 404 request.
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
    // answered is written by the helper thread and read here, so it is atomic.
    std::atomic<bool> answered{false};
    std::string heldAnswer;
    // The helper thread makes the request that will wait on the locked database.
    std::thread held([&] {
        heldAnswer = Answer("ID=held&KAP=" + kKap1 + "&WKP=" + kWkp1);
        answered = true;
    });
    // By then the held request waits on the lock, for the store's 2 s busy time-out.
    std::this_thread::sleep_for(200ms);
    // The /elsewhere request needs no store, so the 404 can only come back quickly if the loop is
    // free.
    const std::string response =
        Raw(RawRequest("POST", "/elsewhere", "application/x-www-form-urlencoded", "x"));
    EXPECT_EQ(ResponseStatus(response), 404);
    // answered still false means the 404 arrived while the held registration was still pending.
    EXPECT_FALSE(answered) << "the other client waited for the store";
    // join returns once the held request has given up on the lock and been answered.
    held.join();
    EXPECT_EQ(heldAnswer, "Server error: the registration was not stored");
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
}

// No KAP, WKP or AKP value may reach the log, whether the request is stored, refused, or uses one
// as a path.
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
    // kAllPatterns is the list of pattern values checked here; each must be absent from the log in
    // full.
    for (const std::string& pattern : kAllPatterns) {
        EXPECT_EQ(log.find(pattern), std::string::npos) << pattern << " in\n" << log;
    }
    // Nor any 8-character stretch of one.
    for (const std::string& pattern : kAllPatterns) {
        // Every 8-byte window is checked: a 16-character pattern gives windows starting at 0
        // through 8, nine in all.
        for (std::size_t i = 0; i + 8 <= pattern.size(); ++i) {
            EXPECT_EQ(log.find(pattern.substr(i, 8)), std::string::npos) << pattern;
        }
    }
}

TEST_F(RegServerTest, IdentifiersAreEscapedInTheLog) {
    // The id holds a newline, a double quote and byte 0xff.
    EXPECT_EQ(Answer("ID=a\nb\"c\xff&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    StopServer();
    const std::string log = ReadFile(logFile_);
    // Each byte is written as \x with two lower-case hex digits: newline as \x0a, the quote as
    // \x22, 0xff as \xff.
    EXPECT_NE(log.find("register id=\"a\\x0ab\\x22c\\xff\""), std::string::npos) << log;
}

TEST_F(RegServerTest, ASecondServerCannotShareThePort) {
    // The copy differs from config_ only in the port, which is fixed to the running server's.
    ServerConfig same = config_;
    same.port = port_;
    std::string error;
    // A separate database file means only the port is shared.
    auto otherStore = RegistrationStore::Open(db_ + "-other", error);
    ASSERT_TRUE(otherStore) << error;
    RegServer second(*otherStore, *log_);
    EXPECT_FALSE(second.Start(same, error));
    // The error names the address and the system's reason.
    EXPECT_EQ(error,
              "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
    // Every client still reaches the first one.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Answer("RID=nobody"), "Success");
    }
}

// Headers that already decide a refusal are answered at once, without waiting for the 40 announced
// body bytes, which are never sent.
TEST_F(RegServerTest, RefusalsComeBeforeTheBodyIsRead) {
    const std::string head = "POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // Both Content-Encoding identity and a Content-Length combined with Transfer-Encoding are
    // refused. A value too large to parse and a negative value give a plain 400.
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
        // The server closes the connection after each refusal.
        EXPECT_TRUE(closed) << row.request;
    }
    EXPECT_TRUE(store_->Ids().empty());
    // Refusals before the body are logged with method, path and status.
    const std::string log = ReadFile(logFile_);
    EXPECT_NE(log.find("POST /wowinfo.php -> 415 Refused: no Content-Encoding is accepted"),
              std::string::npos)
        << log;
}

// A request is acted on only when it arrived whole and in time: one cut short by the
// client, and one whose last byte comes after the deadline, change nothing.

TEST_F(RegServerTest, ExtraRoutesAnswerAsynchronouslyWithTheirOwnLimits) {
    // The server is put together by hand, so routes can be added after construction and before
    // Listen and Serve.
    StopServer();
    std::string error;
    // The store is reopened on the same file; Serve receives it below.
    store_ = RegistrationStore::Open(db_, error);
    ASSERT_TRUE(store_) << error;
    log_ = std::make_unique<Log>();
    ASSERT_TRUE(log_->OpenFile(logFile_, error)) << error;
    server_ = std::make_unique<RegServer>(*log_);
    Route route;
    route.prefix = "/admin/";
    // The handler gets the request by value and a callback; the callback may be called later, from
    // any thread.
    route.handler = [](HttpRequest req, std::function<void(HttpResponse)> respond) {
        std::string cookie;
        // If several Cookie headers are sent, the last one wins.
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
    // A second route with the same prefix is refused.
    EXPECT_FALSE(server_->AddRoute(route)) << "the same prefix twice";
    Route hiding = route;
    hiding.prefix = "/wow";
    // "/wow" is refused because it is a prefix of "/wowinfo.php" and would catch the registration
    // path.
    EXPECT_FALSE(server_->AddRoute(hiding)) << "a prefix hiding the registration path";
    // Listen binds first and Serve then starts handling with the store; Port is read only after
    // both.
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
    // The table checks the route's own body limit (3000 bytes taken, 4097 refused) and its method
    // check. "/admin" without the trailing slash does not match the "/admin/" prefix.
    for (const auto& row : table) {
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.Send(row.request));
        bool closed = false;
        const std::string response = client.ReadAll(5s, closed);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request.substr(0, 80);
        EXPECT_EQ(ResponseBody(response), row.body) << row.request.substr(0, 80);
        // The handler's own content type and extra headers reach the response.
        if (row.status == 201) {
            EXPECT_NE(response.find("Set-Cookie: s=1; HttpOnly; Secure\r\n"), std::string::npos);
            EXPECT_NE(response.find("Content-Type: text/html\r\n"), std::string::npos);
        }
    }
    // The registration path still answers normally alongside the added route.
    EXPECT_EQ(Answer("RID=x"), "Success");  // the registration path is untouched
}

// AnswerRawRequest takes one whole request text, a store and a log, and returns the response text
// without any socket.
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
        // Each row shares the store, so the second registration meets IDExist and the last row
        // withdraws it.
        const std::string response = AnswerRawRequest(row.request, *store, log);
        EXPECT_EQ(ResponseStatus(response), row.status) << row.request;
        EXPECT_EQ(ResponseBody(response), row.body) << row.request;
    }
    // The final withdrawal leaves the store empty; the cut-short request stored nothing.
    EXPECT_TRUE(store->Ids().empty());
}

// The self-signed mode writes keys as whoever runs it, often root: nothing planted in
// its folder may redirect a write, and its CA may vouch for the names given only.

}  // namespace
}  // namespace vantoro::regserver
