// The proxy controller library as the application loads it, against stand-ins of the wake
// proxy on loopback: what it does with its settings and with replies it must not trust.
// tests/wakeproxy/ runs it against the real daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/proxy/wire.h"
#include "controller/controller.h"
#include "tests/support/udp_peer.h"

namespace vantoro::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Peer;
using test::TempDir;
using test::WriteFile;

using test::kKeyHex;
using test::TheKey;
// Passed to every InitSp call below; none of these tests checks anything tied to its value.
constexpr MacAddress kMac{0x02, 0x42, 0xc6, 0x33, 0x64, 0x0a};

// Each test gets a fresh temporary directory and a freshly loaded controller. Settings are written
// under that directory's sysroot, and the library is pointed at it through VANTORO_SYSROOT.
class ProxyLibrary : public testing::Test {
  protected:
    void SetUp() override {
        // LoadControllerFrom reports in missing_ what it could not find. A non-empty text fails
        // SetUp, so the test body never runs with an unusable controller_.
        controller_ = LoadControllerFrom(VANTORO_PROXY_LIBRARY, &missing_);
        ASSERT_TRUE(missing_.empty()) << missing_;
    }

    void WriteSettings(const std::string& text) {
        // The file is written with mode 0600, the only mode the last test expects to get past the
        // mode check; that test changes the mode after this call.
        WriteFile(dir_.path / "sysroot/etc/vantoro/wakeproxy.conf", text, 0600);
        // Set again on every write with overwrite on, so the library reads this test's file; the
        // variable stays set for the rest of the process.
        setenv("VANTORO_SYSROOT", (dir_.path / "sysroot").c_str(), 1);
    }

    TempDir dir_;
    std::string missing_;
    std::unique_ptr<Controller> controller_;
};

TEST_F(ProxyLibrary, RepliesThatAreNotTiedToTheRequestAreIgnored) {
    // A stand-in proxy that answers Hello with a well-sealed reply carrying another nonce.
    Peer fake;
    WriteSettings("proxy = 127.0.0.1:" + std::to_string(fake.Port()) + "\nkey = " + kKeyHex + "\n");
    // Runs while InitSp waits for an answer. It returns early if no request arrives within a
    // receive timeout or a request does not open with the shared key, so join returns after at
    // most two timeouts.
    std::thread answer([&] {
        for (int i = 0; i < 2; ++i) {
            const auto request = fake.Receive(3000ms);
            if (!request) return;
            const auto opened = OpenMessage(TheKey(), request->bytes);
            if (!opened) return;
            Message reply;
            reply.type = MessageType::HelloReply;
            reply.timestamp = opened->message.timestamp;
            reply.inReplyTo = opened->nonce;
            // Flips the lowest bit of the first byte. For example, a nonce starting 0x5a is
            // answered as 0x5b.
            reply.inReplyTo[0] ^= 1;
            fake.SendTo(request->fromPort, SealMessage(TheKey(), reply)->datagram);
        }
    });
    // Nonzero means InitSp refused, so the mismatched reply must not have been taken as the
    // proxy's answer.
    EXPECT_NE(controller_->InitSp(kMac), 0);
    answer.join();
}

TEST_F(ProxyLibrary, NoProxyOrUnusableSettingsMeanInitSpRefuses) {
    // Nothing listens on a port just released.
    std::uint16_t closedPort = 0;
    {
        // Binding and then closing a peer leaves a loopback port with no listener, unless it is
        // reused in between. The library then sends and gets no answer.
        Peer gone;
        closedPort = gone.Port();
    }
    WriteSettings("proxy = 127.0.0.1:" + std::to_string(closedPort) + "\nkey = " + kKeyHex + "\n");
    testing::internal::CaptureStderr();
    EXPECT_NE(controller_->InitSp(kMac), 0);
    // After a failed InitSp the wake-up code is negative.
    EXPECT_LT(controller_->GetWakeupCode(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("did not answer"), std::string::npos);

    struct Case {
        std::string settings;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"proxy = 127.0.0.1:1\nkey = " + std::string(kKeyHex) + "\nmode = fast\n",
         "line 3: unknown setting"},
        {"proxy = 127.0.0.1:1\n", "needs both"},
        {"key = " + std::string(kKeyHex) + "\n", "needs both"},
        {"proxy = 127.0.0.1:1\nkey = 1234\n", "line 2: key must be"},
    };
    for (const Case& c : cases) {
        WriteSettings(c.settings);
        testing::internal::CaptureStderr();
        EXPECT_NE(controller_->InitSp(kMac), 0) << c.settings;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos)
            << c.settings;
    }
    // With the file gone, the refusal names the read failure instead of a setting.
    fs::remove(dir_.path / "sysroot/etc/vantoro/wakeproxy.conf");
    testing::internal::CaptureStderr();
    EXPECT_NE(controller_->InitSp(kMac), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read"), std::string::npos);
}

// Port 1 on loopback gives no answer, so both InitSp calls fail. Even so, SupportS5 follows
// soft-off: 1 when the setting is absent, 0 when the file says no.
TEST_F(ProxyLibrary, SoftOffSupportFollowsTheSettings) {
    WriteSettings("proxy = 127.0.0.1:1\nkey = " + std::string(kKeyHex) + "\n");
    testing::internal::CaptureStderr();
    controller_->InitSp(kMac);
    // Called only to end the capture, so the library's complaint stays out of the test log.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(controller_->SupportS5(), 1);
    WriteSettings("proxy = 127.0.0.1:1\nkey = " + std::string(kKeyHex) + "\nsoft-off = no\n");
    testing::internal::CaptureStderr();
    controller_->InitSp(kMac);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(controller_->SupportS5(), 0);
    // SetDHCPTimeout returns 0 even after a failed InitSp.
    EXPECT_EQ(controller_->SetDHCPTimeout(3600), 0);
}

TEST_F(ProxyLibrary, ASettingsFileOthersCanReadIsRefusedSayingWhy) {
    const fs::path path = dir_.path / "sysroot/etc/vantoro/wakeproxy.conf";
    struct Case {
        mode_t mode;
        bool refused;
    };
    // Any group or other bit gets the file refused: 0640 sets only group-read and 0604 only
    // other-read.
    const std::vector<Case> cases = {{0644, true}, {0640, true}, {0604, true}, {0600, false}};
    for (const Case& c : cases) {
        WriteSettings("proxy = 127.0.0.1:1\nkey = " + std::string(kKeyHex) + "\n");
        // WriteSettings wrote the file as 0600, and this chmod sets exactly c.mode for the case.
        chmod(path.c_str(), c.mode);
        testing::internal::CaptureStderr();
        // InitSp fails in every case: a refused mode stops it at the mode check, and with 0600
        // nothing answers on port 1.
        EXPECT_NE(controller_->InitSp(kMac), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("can be read by its group or others") != std::string::npos, c.refused)
            << std::oct << c.mode << ": " << said;
        // Readable only by its owner, it gets as far as asking the (absent) proxy.
        EXPECT_EQ(said.find("did not answer") != std::string::npos, !c.refused) << said;
    }
}

}  // namespace
}  // namespace vantoro::proxy
