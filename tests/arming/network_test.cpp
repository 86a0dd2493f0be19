// The system's own UDP socket and host look-up, and the power command over them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include "tests/arming/arming_bench.h"
#include "tests/support/unresolvable_host.h"

namespace vantoro::test {
namespace {

// EADDRINUSE as the system reports it, for both codes of the bind message.
#ifdef _WIN32
constexpr std::uint32_t kAddressInUse = 10048;  // WSAEADDRINUSE, also GetLastError's value

// The application starts Winsock; a test program has to do it itself.
class WinsockEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};
// The returned pointer is kept only so that registration runs during static initialisation, before
// the tests. Google Test owns the environment, so it calls SetUp before the first test and
// TearDown after the last.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);
#else
constexpr std::uint32_t kAddressInUse = 98;  // EADDRINUSE
#endif

const Ipv4Address kLoopback{127, 0, 0, 1};

TEST(SystemNetwork, LooksUpLocalhostAndNumericAddresses) {
    Network& network = SystemNetwork();
    // The numeric form goes through the same look-up and must come back as the same four bytes.
    EXPECT_EQ(network.LookUpLastAddress("localhost"), kLoopback);
    EXPECT_EQ(network.LookUpLastAddress("192.0.2.33"), (Ipv4Address{192, 0, 2, 33}));
}

TEST(SystemNetwork, TextThatIsNoHostNameYieldsNoAddress) {
    Network& network = SystemNetwork();
    // Text with a scheme is not a host name, so it gives no address rather than an error.
    EXPECT_EQ(network.LookUpLastAddress("https://wol.example.test"), std::nullopt);
    EXPECT_EQ(network.LookUpLastAddress(kUnresolvableHost), std::nullopt);
}

TEST(SystemNetwork, SecondBindToTakenPortFailsWithAddressInUse) {
    Network& network = SystemNetwork();
    const std::unique_ptr<UdpSocket> first = network.OpenUdpSocket();
    std::uint32_t lastError = 0;
    std::uint32_t socketError = 0;
    // If the port is already held by another process, the run stops here with the socket code,
    // instead of failing on the second bind below.
    ASSERT_TRUE(first->Bind(MakeEndpoint(kLoopback, kClientPort), lastError, socketError))
        << "port " << kClientPort << " on 127.0.0.1 is taken by someone else: " << socketError;
    first->SetReceiveTimeout(kReceiveTimeoutMs);

    const std::unique_ptr<UdpSocket> second = network.OpenUdpSocket();
    // A second socket on the same address and port must be refused, and both error outputs must
    // carry the address-in-use code.
    EXPECT_FALSE(second->Bind(MakeEndpoint(kLoopback, kClientPort), lastError, socketError));
    EXPECT_EQ(lastError, kAddressInUse);
    EXPECT_EQ(socketError, kAddressInUse);
}

TEST(SystemNetwork, ClosingTheSocketFreesThePort) {
    Network& network = SystemNetwork();
    std::uint32_t lastError = 0;
    std::uint32_t socketError = 0;
    // Each socket is destroyed at the end of its iteration, so the second round's bind succeeds
    // only if destroying the socket released the port.
    for (int round = 0; round < 2; ++round) {
        const std::unique_ptr<UdpSocket> socket = network.OpenUdpSocket();
        EXPECT_TRUE(socket->Bind(MakeEndpoint(kLoopback, kClientPort), lastError, socketError))
            << "round " << round << ", error " << socketError;
    }
}

// The whole command on the system's sockets, with the adapter on loopback.
struct RealNetworkBench : Bench {
    RealNetworkBench() {
        network = &SystemNetwork();
        adapter.ipAddress = kLoopback;
        dialog.server = u"localhost";
    }
};

TEST(PowerCommandOnSystemNetwork, TakenLocalPortShowsTheFilledBindMessage) {
    // The squatter keeps the client port bound for the whole test, so the command's own bind
    // fails.
    const std::unique_ptr<UdpSocket> squatter = SystemNetwork().OpenUdpSocket();
    std::uint32_t lastError = 0;
    std::uint32_t socketError = 0;
    ASSERT_TRUE(squatter->Bind(MakeEndpoint(kLoopback, kClientPort), lastError, socketError));

    RealNetworkBench bench;
    bench.Run(kTargetSleep);
    // The journal stops right after the bind message, so nothing after the failed bind runs.
    EXPECT_THAT(bench.journal,
                ::testing::ElementsAre(
                    "wakeup", "message " + Narrow(BindErrorText(kAddressInUse, kAddressInUse))));
#ifdef _WIN32
    // Spells out the text that BindErrorText produced for this platform's code, fixing both
    // numbers in the message.
    EXPECT_THAT(bench.journal, ::testing::Contains("message Bind socket error Code 2740 WSA:2740"));
#else
    EXPECT_THAT(bench.journal, ::testing::Contains("message Bind socket error Code 62 WSA:62"));
#endif
    // Standard output gets only the short text, without the codes.
    EXPECT_EQ(bench.standardOutput.str(), "Bind socket error");
}

TEST(PowerCommandOnSystemNetwork, ServerTextWithSchemeShowsConnectInternetFail) {
    RealNetworkBench bench;
    // The scheme makes the server look-up fail, so the command stops after wakeup without opening
    // a socket.
    bench.dialog.server = u"https://localhost";
    bench.Run(kTargetSleep);
    EXPECT_THAT(bench.journal, ::testing::ElementsAre("wakeup", "message Connect internet fail"));
}

TEST(PowerCommandOnSystemNetwork, LocalhostArmsWithLoopbackEndpointsAndFreesThePort) {
    RealNetworkBench bench;
    bench.Run(kTargetSoftOff);
    // Server port 18970 and client port 18971, both on loopback, are the endpoints of the
    // keep-alive record.
    EXPECT_THAT(bench.journal, ::testing::Contains("KAP 127.0.0.1:18970 127.0.0.1:18971 0 1 26"));
    EXPECT_THAT(bench.journal, ::testing::Contains("SoftOff"));

    // The run's socket is gone: the port can be taken again.
    const std::unique_ptr<UdpSocket> after = SystemNetwork().OpenUdpSocket();
    std::uint32_t lastError = 0;
    std::uint32_t socketError = 0;
    // Succeeds only if the command closed its socket when the run ended.
    EXPECT_TRUE(after->Bind(MakeEndpoint(kLoopback, kClientPort), lastError, socketError));
}

}  // namespace
}  // namespace vantoro::test
