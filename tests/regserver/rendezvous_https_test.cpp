// The rendezvous on the HTTPS server's own event loop, with registrations made by the
// application's HTTPS client: the answer "Success" to an overwrite or a withdrawal means
// the old patterns are already dead.
#include <gtest/gtest.h>
#include <signal.h>

#include <span>
#include <string>

#include "registration/registration.h"
#include "regserver/https/server.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kAkp[] = "Ak2Pq5Qe8Ry1Us4I";
constexpr char kNewKap[] = "Nn1Nn2Nn3Nn4Nn5N";
constexpr char kNewAkp[] = "Mm1Mm2Mm3Mm4Mm5M";
constexpr char kProbeKap[] = "PPPPPPPPPPPPPPPP";
constexpr char kProbeAkp[] = "AAAAAAAAAAAAAAAA";

class RendezvousHttpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir_ = vantoro::test::MakeTempDir("rendezvous-https");
        std::string error;
        const auto certs = vantoro::test::MakeTestCerts(dir_ + "/certs", &error);
        ASSERT_TRUE(certs) << error;
        ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
        auto opened = RegistrationStore::Open(dir_ + "/reg.db", error);
        ASSERT_TRUE(opened) << error;
        store_.emplace(std::move(*opened));
        ASSERT_TRUE(log_.OpenFile(dir_ + "/server.log", error)) << error;
        server_.emplace(log_);
        ServerConfig config;
        config.host = "127.0.0.1";
        config.port = 0;
        config.certFile = certs->server.cert;
        config.keyFile = certs->server.key;
        ASSERT_TRUE(server_->Listen(config, error)) << error;
        // As the daemon does it: UDP on the same loop, started before the loop serves.
        rendezvous_.emplace(server_->Io(), *store_);
        ASSERT_TRUE(rendezvous_->Start(RunningRendezvous::Defaults(), error)) << error;
        ASSERT_TRUE(server_->Serve(*store_, error)) << error;
    }
    void TearDown() override {
        if (rendezvous_) {
            rendezvous_->Stop();
        }
        // Before the server: its timers and socket belong to the server's io_context.
        rendezvous_.reset();
        server_.reset();
    }

    std::string Post(const std::string& body) {
        const std::string url =
            "https://localhost:" + std::to_string(server_->Port()) + "/wowinfo.php";
        const ExchangeResult r = SystemTransport().Exchange(
            std::u16string(url.begin(), url.end()),
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        return r.status == ExchangeResult::Status::Completed
                   ? std::string(r.text.begin(), r.text.end())
                   : "(failed: " + r.error + ")";
    }

    std::string dir_;
    std::optional<RegistrationStore> store_;
    Log log_;
    std::optional<RegServer> server_;
    std::optional<Rendezvous> rendezvous_;
};

TEST_F(RendezvousHttpsTest, AnsweredOverwritesAndWithdrawalsEndTheOldPatternsAtOnce) {
    const Udp::endpoint udp = rendezvous_->LocalEndpoint();
    ASSERT_EQ(
        Post(std::string("ID=probe&KAP=") + kProbeKap + "&WKP=Wd4Hs8Jf1Gb6Nc0M&AKP=" + kProbeAkp),
        "Success");
    ASSERT_EQ(Post(std::string("ID=pc-1&KAP=") + kKap + "&WKP=Wd4Hs8Jf1Gb6Nc0M&AKP=" + kAkp),
              "Success");
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), udp);
    EXPECT_EQ(peer.Receive(), std::string(kAkp));

    ASSERT_EQ(Post(std::string("ID=pc-1&KAP=") + kNewKap + "&WKP=Ww1Ww2Ww3Ww4Ww5W&AKP=" + kNewAkp +
                   "&OW=1"),
              "Success");
    // Straight after the answer: the old pattern gets nothing, the new one its ack.
    peer.Send(KeepAlive("pc-1", kKap), udp);
    peer.Send(KeepAlive("probe", kProbeKap), udp);
    EXPECT_EQ(peer.Receive(), std::string(kProbeAkp));
    peer.Send(KeepAlive("pc-1", kNewKap), udp);
    EXPECT_EQ(peer.Receive(), std::string(kNewAkp));

    ASSERT_EQ(Post("RID=pc-1"), "Success");
    peer.Send(KeepAlive("pc-1", kNewKap), udp);
    peer.Send(KeepAlive("probe", kProbeKap), udp);
    EXPECT_EQ(peer.Receive(), std::string(kProbeAkp));
    EXPECT_EQ(rendezvous_->Wake("pc-1").result, WakeOutcome::Result::UnknownId);
    const auto counters = rendezvous_->Counters();
    EXPECT_EQ(counters.invalid, 2u);
    EXPECT_EQ(counters.valid, 4u);
}

}  // namespace
}  // namespace vantoro::regserver::test
