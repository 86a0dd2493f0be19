// The whole server (HTTPS registrations, the UDP rendezvous on the same loop) over the
// in-memory store: nothing of it depends on SQLite, only on the MachineStore interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <span>
#include <string>

#include "registration/registration.h"
#include "regserver/https/server.h"
#include "tests/regserver/memory_store.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

// Registers over HTTPS, sends a keep-alive over UDP and gets the AKP back, withdraws, and then
// sees the same keep-alive go unanswered, all with a MemoryStore as the store.
TEST(MemoryStoreServer, RegistrationKeepAliveAckAndWithdrawalRunOverAnyStore) {
    // Ignored so that a write to a closed connection returns an error instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = vantoro::test::MakeTempDir("memory-store-server");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    MemoryStore store;
    Log log;
    ASSERT_TRUE(log.OpenFile(dir + "/server.log", error)) << error;
    RegServer server(log);
    ServerConfig config;
    config.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; the post lambda reads it back through Port().
    config.port = 0;
    config.certFile = certs->server.cert;
    config.keyFile = certs->server.key;
    ASSERT_TRUE(server.Listen(config, error)) << error;
    std::optional<Rendezvous> rendezvous;
    rendezvous.emplace(server.Io(), store);
    ASSERT_TRUE(rendezvous->Start(RunningRendezvous::Defaults(), error)) << error;
    ASSERT_TRUE(server.Serve(store, error)) << error;

    // Returns the reply body, or a failure text that the assertion then prints.
    const auto post = [&](const std::string& body) {
        const std::string url =
            "https://localhost:" + std::to_string(server.Port()) + "/wowinfo.php";
        // The URL is widened character by character, which holds for its ASCII text.
        const ExchangeResult r = SystemTransport().Exchange(
            std::u16string(url.begin(), url.end()),
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        return r.status == ExchangeResult::Status::Completed
                   ? std::string(r.text.begin(), r.text.end())
                   : "(failed: " + r.error + ")";
    };
    const std::string kap = "Kq7Wm3Xp9Lr2Tn5V";
    const std::string akp = "Ak2Pq5Qe8Ry1Us4I";
    ASSERT_EQ(post("ID=pc-mem&KAP=" + kap + "&WKP=Wd4Hs8Jf1Gb6Nc0M&AKP=" + akp), "Success");
    ASSERT_TRUE(store.Find("pc-mem"));
    EXPECT_EQ(store.Find("pc-mem")->kap, kap);

    Peer peer;
    peer.Send(KeepAlive("pc-mem", kap), rendezvous->LocalEndpoint());
    // A keep-alive carrying the registered KAP is answered with the AKP.
    EXPECT_EQ(peer.Receive(), akp);

    ASSERT_EQ(post("RID=pc-mem"), "Success");
    EXPECT_FALSE(store.Find("pc-mem"));
    peer.Send(KeepAlive("pc-mem", kap), rendezvous->LocalEndpoint());
    // After withdrawal the same keep-alive gets no answer within 500 ms, and the counters below
    // record it as invalid.
    EXPECT_EQ(peer.Receive(500ms), std::nullopt);
    EXPECT_EQ(rendezvous->Counters().valid, 1u);
    EXPECT_EQ(rendezvous->Counters().invalid, 1u);

    rendezvous->Stop();
    rendezvous.reset();  // before the server: its socket is on the server's loop
    server.Stop();
}

}  // namespace
}  // namespace vantoro::regserver::test
