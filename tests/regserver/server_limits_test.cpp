// The registration server's limits: body and byte bounds, stalled and dripping clients,
// connection caps and shedding, cut requests, the rate limiter and the registration caps.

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

// Both limits of the registration body are tested: a body that fits in the bound is taken and one
// more suffix is refused; separately, a Content-Length announced far over the bound is answered
// with 413 from the header alone.
TEST_F(RegServerTest, BodiesOverTheBoundAreRefused) {
    // The client appends "&OW=1" per confirmation: as many as fit in 1024 bytes are taken,
    // one more is refused.
    std::string fits = "ID=big&KAP=" + kKap1 + "&WKP=" + kWkp1;
    // The loop appends while the result stays at or under 1024, so it stops once the size passes
    // 1019. The body then holds between 1020 and 1024 bytes, and one more five-byte suffix always
    // goes past 1024.
    while (fits.size() + 5 <= 1024) {
        fits += "&OW=1";
    }
    // The many repeated OW keys are accepted, and an overwrite flag on an id not yet stored still
    // yields Success.
    EXPECT_EQ(Answer(fits), "Success");
    // The oversized body must be refused without touching "big", which is still stored from the
    // previous request.
    EXPECT_EQ(Answer(fits + "&OW=1"), "Refused: body too large");
    // Withdrawing "big" empties the store, so the emptiness check below covers only the
    // 100000000-byte announcement.
    EXPECT_EQ(Answer("RID=big"), "Success");

    // A length announced far over the bound is refused without waiting for the bytes.
    const std::string response =
        Raw("POST /wowinfo.php HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: 100000000\r\n\r\nID=");
    // Only "ID=" of the announced body is ever sent. A 413 reply therefore proves the refusal came
    // from the header, not from reading the body.
    EXPECT_EQ(ResponseStatus(response), 413);
    // An empty store shows both that the withdrawal worked and that the partial body stored
    // nothing.
    EXPECT_TRUE(store_->Ids().empty());
}

// A client that stops mid-header must be closed by the server's time-outs, while a second client
// on the same server is still served.
TEST_F(RegServerTest, AStalledClientIsCutOffWithoutHurtingOthers) {
    auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient stalled(ctx.get(), port_);
    ASSERT_TRUE(stalled.Handshake());
    // The text stops inside a header name, so the server never has a complete head to answer. Only
    // a time-out can end this connection.
    ASSERT_TRUE(stalled.Send("POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\nConte"));

    // Others are served while it waits.
    EXPECT_EQ(Answer("ID=other&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");

    bool closed = false;
    // The 10 s wait leaves room above the server's own limits. If closed is still false
    // afterwards, the server never ended the connection.
    const std::string got = stalled.ReadAll(10s, closed);
    EXPECT_TRUE(closed) << "the server kept a stalled connection open";
    EXPECT_EQ(got.find("Success"), std::string::npos);
    // Only the other client's registration is stored; nothing from the stalled request.
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"other"});
}

// One loop thread and a cap of two connections. A third connection has to be served, so one of the
// two stalled ones must be shed.
TEST_F(RegServerTest, AtTheConnectionCapTheOldestWaitingConnectionIsShed) {
    // config_ is read by StartServer, so the server is stopped before the limits are changed and
    // started again after.
    StopServer();
    config_.threads = 1;
    config_.maxConnections = 2;
    config_.ioTimeout = 10s;  // only shedding may end the stalled ones in this test
    // The deadline also lies far beyond the test's run, so neither time-out can close a stalled
    // connection in place of shedding.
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
    // With only one loop thread, this answer arrives only if the loop is not stuck waiting on the
    // stalled clients.
    const std::string response = next.ReadAll(5s, closed);
    EXPECT_EQ(ResponseBody(response), "Success");
    // The read is only for its closed flag; any bytes are discarded and the flag is reused.
    stalled[0]->ReadAll(2s, closed);
    EXPECT_TRUE(closed) << "the oldest waiting connection was kept";
    const std::string log = ReadFile(logFile_);
    // The log names each peer as address:port. The client's LocalPort is therefore the port the
    // server sees, so the younger client's entry can be looked up exactly.
    EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(stalled[1]->LocalPort()) + " connection cut"),
              std::string::npos)
        << "a younger connection was shed\n"
        << log;
    // The reason text distinguishes shedding at the global cap from the per-address shedding
    // tested next.
    EXPECT_NE(log.find("127.0.0.1:" + std::to_string(stalled[0]->LocalPort()) +
                       " connection cut off: shed for a newer connection (too many open)"),
              std::string::npos)
        << log;
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{"patient"});
}

// Only the per-address cap is lowered, to two. The global connection cap keeps the fixture's
// value.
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

// A client that keeps sending bytes never falls silent long enough to trip the read time-out. Only
// the overall connection deadline can end it.
TEST_F(RegServerTest, AClientDrippingBytesIsCutOffAtTheDeadline) {
    auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient drip(ctx.get(), port_);
    ASSERT_TRUE(drip.Handshake());
    // The X-Slow header value is left open, so the head never ends no matter how many bytes
    // follow.
    const std::string header = "POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    ASSERT_TRUE(drip.Send(header));
    // One byte well within each read time-out, for longer than the deadline.
    bool cut = false;
    // Forty pauses of 250 ms drip for about 10 s. The loop stops early as soon as a Send fails,
    // which means the server has closed.
    for (int i = 0; i < 40 && !cut; ++i) {
        std::this_thread::sleep_for(250ms);
        cut = !drip.Send("a");
    }
    // A failed Send already counts as closed. Otherwise a 1 s read shows whether the server ended
    // the connection.
    bool closed = cut;
    if (!cut) {
        drip.ReadAll(1s, closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_NE(ReadFile(logFile_).find("connection cut off: over the connection deadline"),
              std::string::npos)
        << ReadFile(logFile_);
    // After cutting the dripping client, the server still serves a new one.
    EXPECT_EQ(Answer("ID=after&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
}

// Many header lines, each acceptable on its own, must be cut off once their total passes the
// connection's byte bound.
TEST_F(RegServerTest, AFloodOfHeadersIsCutOffAtTheByteBound) {
    auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient flood(ctx.get(), port_);
    ASSERT_TRUE(flood.Handshake());
    // The result is ignored here. If the connection were already unusable, the first Send in the
    // loop would fail and set cut.
    flood.Send("POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\n");
    // Each line is 10 + 1000 + 2 = 1012 bytes, so 200 lines come to 202400 bytes.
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
    // A status of 0 means no HTTP answer at all: the server closes without replying. If cut was
    // set, got stays empty, which also gives 0.
    EXPECT_EQ(ResponseStatus(got), 0) << got;
    // The log reason identifies the byte bound, not a time-out, as the cause of the close.
    EXPECT_NE(
        ReadFile(logFile_).find("connection cut off: sent more than the connection's byte bound"),
        std::string::npos);
}

// A handshake between two in-memory ends, to show the old-version client really can
// speak TLS 1.1 when a server allows it.

TEST_F(RegServerTest, ACutRequestIsNeverActedOn) {
    // The same body is used three ways: cut by the client, completed after the deadline, and
    // finally sent whole.
    const std::string body = "ID=cut&KAP=" + kKap1 + "&WKP=" + kWkp1;
    const std::string request =
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", body);
    const auto ctx = test::MakeClientContext(certs_->caCert);
    {
        // The client's scope ends right after the send, so the connection closes with the final
        // byte missing.
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.Send(request.substr(0, request.size() - 1)));
    }  // gone with one byte missing
    {
        TlsClient late(ctx.get(), port_);
        ASSERT_TRUE(late.Handshake());
        // Eight bytes are held back, to be sent one at a time.
        ASSERT_TRUE(late.Send(request.substr(0, request.size() - 8)));
        // Each byte well within the 1 s silence, the last one after the 3 s deadline.
        bool cut = false;
        // i walks the last eight indices; at 500 ms per byte the final byte comes about 4 s after
        // the rest.
        for (std::size_t i = request.size() - 8; i < request.size() && !cut; ++i) {
            std::this_thread::sleep_for(500ms);
            cut = !late.Send(request.substr(i, 1));
        }
        bool closed = cut;
        std::string got;
        if (!cut) {
            // A cut leaves got empty; otherwise the read collects whatever the server sends before
            // closing.
            got = late.ReadAll(3s, closed);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.find("Success"), std::string::npos) << got;
    }
    // Gives the server time to finish its side of both closes before the store and log are
    // checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(store_->Ids().empty());
    EXPECT_NE(ReadFile(logFile_).find("connection cut off: over the connection deadline"),
              std::string::npos);
    // No register entry for "cut" may appear in the log: neither request was acted on.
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
        // The request is built normally; only its Content-Length line is then swapped for one 10
        // bytes larger.
        std::string request =
            RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", body);
        // This is the exact line RawRequest is expected to write. If it is not found, the request
        // stays unchanged and the assertion below fails.
        const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        const std::size_t at = request.find(length);
        if (at != std::string::npos) {
            // For example, a 60-byte body would be announced as Content-Length: 70.
            request.replace(at, length.size(),
                            "Content-Length: " + std::to_string(body.size() + 10) + "\r\n");
        }
        return request;
    };
    const auto ctx = test::MakeClientContext(certs_->caCert);
    // Each case gets its own id, so the log and store checks can tell the two endings apart.
    const struct {
        const char* id;
        bool closeNotify;
    } kEndings[] = {{"short-close-notify", true}, {"short-tcp-close", false}};
    for (const auto& ending : kEndings) {
        const std::string body = std::string("ID=") + ending.id + "&KAP=" + kKap1 + "&WKP=" + kWkp1;
        const std::string request = overstated(body);
        // Confirms the rewrite took effect; an unchanged request would be a whole one and prove
        // nothing.
        ASSERT_NE(request.find("Content-Length: " + std::to_string(body.size() + 10)),
                  std::string::npos);
        TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake()) << ending.id;
        ASSERT_TRUE(client.Send(request)) << ending.id;
        // After a TLS close, the server must still close without replying Success to the short
        // body.
        if (ending.closeNotify) {
            client.CloseNotify();
            bool closed = false;
            const std::string got = client.ReadAll(3s, closed);
            EXPECT_TRUE(closed) << ending.id;
            EXPECT_EQ(got.find("Success"), std::string::npos) << ending.id << ": " << got;
        } else {
            // After the abort nothing can be read back; the store and log checks after the pause
            // decide this case.
            client.Abort();
        }
    }
    // The server's side of the bare close, and any store work it might start, settle.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(store_->Ids(), std::vector<std::string>{});
    // The prefix "short" matches both case ids, so neither may have been registered.
    EXPECT_EQ(ReadFile(logFile_).find("register id=\"short"), std::string::npos);
    // The same body under its true length is taken.
    EXPECT_EQ(Answer("ID=short-close-notify&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
}

// A burst of three with a one-hour refill means no token comes back while the test runs.
TEST_F(RegServerTest, RegistrationsPerAddressAreRateLimited) {
    StopServer();
    config_.rateBurst = 3;
    config_.rateEvery = std::chrono::hours(1);
    StartServer();
    const std::string reg = "ID=busy&KAP=" + kKap1 + "&WKP=" + kWkp1;
    // Registrations and withdrawals draw from the same bucket: these three requests use all three
    // tokens.
    EXPECT_EQ(Answer(reg), "Success");
    EXPECT_EQ(Answer("RID=busy"), "Success");
    EXPECT_EQ(Answer(reg), "Success");
    // The fourth request is refused even though it is a withdrawal, so "busy" stays stored.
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
    // A withdrawal from another address removes the row, so a withdrawal is not tied to the
    // address that registered it.
    EXPECT_TRUE(store_->Ids().empty());
    // The log records the refusal with status 429.
    EXPECT_NE(ReadFile(logFile_).find(
                  "POST /wowinfo.php -> 429 Refused: too many registrations from this address"),
              std::string::npos);
}

// A cap of three held registrations per address. Overwrites and existing ids must not count as new
// ones.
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
    // A fourth new id from the same address is refused.
    EXPECT_EQ(Answer(reg("nat-4")), full);
    EXPECT_EQ(Answer(reg("nat-1") + "&OW=1"), "Success") << "an overwrite is not a new one";
    // An existing id without OW still gets IDExist, not the cap refusal.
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
    // Ids returns the ids in byte order, and the expected list follows that order.
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"elsewhere", "nat-1", "nat-3", "nat-4"}));
    EXPECT_NE(ReadFile(logFile_).find("register id=\"nat-5\" -> 429 " + full), std::string::npos);
}

// The per-address counts must be rebuilt from the stored rows when the server starts on the same
// database.
TEST_F(RegServerTest, TheCapPerAddressStillHoldsAfterARestartOnTheSameDatabase) {
    StopServer();
    config_.maxRegistrationsPerAddress = 2;
    StartServer();
    const auto reg = [](const std::string& id) {
        return "ID=" + id + "&KAP=" + kKap1 + "&WKP=" + kWkp1;
    };
    const std::string full = "Refused: this address holds as many registrations as one address may";
    EXPECT_EQ(Answer(reg("home-1")), "Success");
    EXPECT_EQ(Answer(reg("home-2")), "Success");
    // The server is restarted on the same database, so only the stored rows can carry the count of
    // two.
    StopServer();
    StartServer();
    EXPECT_EQ(Answer(reg("home-3")), full) << "the count came back with the rows";
    // An overwrite is allowed even at the cap after the restart.
    EXPECT_EQ(Answer(reg("home-1") + "&OW=1"), "Success") << "an overwrite is not a new one";
    // The counts are per address: another one has room of its own after the restart too.
    const auto ctx = test::MakeClientContext(certs_->caCert);
    TlsClient other(ctx.get(), port_, "localhost", "127.0.0.3");
    ASSERT_TRUE(other.Handshake());
    ASSERT_TRUE(other.Send(
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", reg("away-1"))));
    bool closed = false;
    EXPECT_EQ(ResponseBody(other.ReadAll(5s, closed)), "Success");
    // A withdrawal after the restart frees the place of the address the row came from.
    EXPECT_EQ(Answer("RID=home-2"), "Success");
    EXPECT_EQ(Answer(reg("home-3")), "Success");
    EXPECT_EQ(Answer(reg("home-4")), full);
    // Each row records the address that registered it.
    EXPECT_EQ(store_->Find("home-3")->source, "127.0.0.1");
    EXPECT_EQ(store_->Find("away-1")->source, "127.0.0.3");
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"away-1", "home-1", "home-3"}));
    EXPECT_NE(ReadFile(logFile_).find("register id=\"home-4\" -> 429 " + full), std::string::npos);
}

// The global cap is set only after two rows already exist. Those rows must count toward it once
// they are loaded at start.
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
    // Two loaded rows plus new-1 reach the cap of three.
    EXPECT_EQ(Answer(reg("new-1")), "Success");
    EXPECT_EQ(Answer(reg("new-2")), full);
    // An overwrite of a loaded row is still allowed when the server is full.
    EXPECT_EQ(Answer(reg("old-1") + "&OW=1"), "Success") << "an overwrite is not a new one";
    EXPECT_EQ(Answer("RID=old-2"), "Success");
    // The withdrawal of old-2 left room for exactly one new id.
    EXPECT_EQ(Answer(reg("new-2")), "Success");
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"new-1", "new-2", "old-1"}));
}

// A burst of one that refills every 300 ms.
TEST_F(RegServerTest, TheBucketRefillsOverTime) {
    StopServer();
    config_.rateBurst = 1;
    config_.rateEvery = 300ms;
    StartServer();
    EXPECT_EQ(Answer("RID=a"), "Success");
    // The single token was spent by the first request.
    EXPECT_EQ(Answer("RID=a"), "Refused: too many registrations from this address; try later");
    // 400 ms is more than one 300 ms refill period, so one token is back.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Answer("RID=a"), "Success");
}

}  // namespace
}  // namespace vantoro::regserver
