// One whole power command in-process: the substitute controller library, a local HTTPS
// registration server on 127.0.0.1:443, libcurl, the system's sockets and a stand-in
// logind on a private bus. Only the dialog, the message box and the lease are fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "arming/linux/power.h"
#include "tests/arming/arming_bench.h"
#include "tests/arming/private_bus.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"

#ifndef VANTORO_SUBSTITUTE_LIBRARY
#error "VANTORO_SUBSTITUTE_LIBRARY must name the built substitute controller library"
#endif

namespace vantoro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowercase hex, two digits per byte with the high nibble first, so "e2" gives "6532".
std::string HexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// Everything after the blank line that ends the headers, or empty when there is none.
std::string BodyOf(const std::string& request) {
    const std::size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// The start skips the '&' and the '=' as well as the key. It then takes a fixed 16 characters, and
// since the test rebuilds the whole body from these pieces, a field of any other length makes that
// comparison fail.
std::string Field(const std::string& body, const std::string& key) {
    const std::size_t at = body.find("&" + key + "=");
    return at == std::string::npos ? std::string() : body.substr(at + key.size() + 2, 16);
}

// getline splits on '\n', so a final line break adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Journals the transition around the real logind layer, with what the server had then.
class WatchedPower final : public Power {
  public:
    WatchedPower(Power& inner, Journal& journal, const HttpsTestServer& server,
                 const PrivateLogind& logind)
        : inner_(inner), journal_(journal), server_(server), logind_(logind) {}
    bool Suspend() override {
        journal_.push_back("Suspend, server has " + std::to_string(server_.Requests().size()));
        const bool ok = inner_.Suspend();
        journal_.push_back(std::string("resumed ") + (ok ? "true" : "false") + ", logind said " +
                           std::to_string(Lines(logind_.EventText()).size()) + " things");
        return ok;
    }
    bool Hibernate() override { return inner_.Hibernate(); }
    void SoftOff() override { inner_.SoftOff(); }

  private:
    Power& inner_;
    Journal& journal_;
    const HttpsTestServer& server_;
    const PrivateLogind& logind_;
};

class JournaledTransport final : public HttpsTransport {
  public:
    JournaledTransport(HttpsTransport& inner, Journal& journal)
        : inner_(inner), journal_(journal) {}
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override {
        // The journal line is written only after the real exchange returns, with the answer text
        // followed directly by any error text.
        const ExchangeResult result = inner_.Exchange(url, body);
        journal_.push_back("POST " + Narrow(url) + " -> " + Narrow(result.text) + result.error);
        return result;
    }

  private:
    HttpsTransport& inner_;
    Journal& journal_;
};

TEST(EndToEnd, RegistersSleepsResumesAndWithdraws) {
    const RemovedAtEnd scratch(MakeTempDir("arming-e2e"));
    const std::string& dir = scratch.Path();
    std::string error;
    const std::optional<TestCerts> certs = MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;

    // The URL is "https://" + server text + "/wowinfo.php": the server must be on 443.
    HttpsTestServer server;
    // The URL carries no port, so the server has to listen on 443; a bind there may need
    // privileges, and failing to bind skips the test instead of failing it.
    if (!server.Start(certs->server.cert, certs->server.key, {ScriptStep::Answer(200, "Success")},
                      443, &error)) {
        GTEST_SKIP() << "no registration server on 127.0.0.1:443 (needs root or "
                        "CAP_NET_BIND_SERVICE): "
                     << error;
    }
    // SSL_CERT_FILE points at the test CA, so the local server's certificate can be verified.
    setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::string controllerLog = dir + "/controller.log";
    // Where the loaded controller library is set to log its calls; the log is compared line by
    // line below.
    setenv("VANTORO_SUBSTITUTE_LOG", controllerLog.c_str(), 1);

    PrivateLogind logind;
    ASSERT_TRUE(
        logind.Start(MakeTempDir("arming-e2e-bus"), "resume", VANTORO_LOGIND_STANDIN, error))
        << error;

    std::string missing;
    const std::unique_ptr<Controller> controller =
        LoadControllerFrom(VANTORO_SUBSTITUTE_LIBRARY, &missing);
    // LoadControllerFrom reports into missing, and an empty string means nothing was lacking.
    ASSERT_TRUE(missing.empty()) << missing;

    Bench bench;
    LogindPower logindPower;
    WatchedPower power(logindPower, bench.journal, server, logind);
    JournaledTransport transport(SystemTransport(), bench.journal);
    bench.network = &SystemNetwork();
    bench.controller = controller.get();
    bench.https = &transport;
    bench.power = &power;
    bench.randomSource = &SystemRandom();
    bench.adapter.ipAddress = {127, 0, 0, 1};
    bench.dialog.server = u"localhost";
    bench.dialog.id = u"e2e-host";
    bench.Run(kTargetSleep);

    // What the user and the ports saw, in order.
    EXPECT_THAT(bench.journal,
                ElementsAre("POST https://localhost/wowinfo.php -> Success", "lease",
                            "Suspend, server has 1", "resumed true, logind said 3 things",
                            "sleep 3000", "POST https://localhost/wowinfo.php -> Success"));

    // What the server received: the registration, then the withdrawal.
    const std::vector<std::string> requests = server.Requests();
    // Exactly two requests must arrive: the registration, then the withdrawal.
    ASSERT_EQ(requests.size(), 2u);
    const std::string registration = BodyOf(requests[0]);
    EXPECT_THAT(requests[0], StartsWith("POST /wowinfo.php HTTP/"));
    EXPECT_THAT(requests[0], HasSubstr("Content-Type: application/x-www-form-urlencoded\r\n"));
    const std::string kap = Field(registration, "KAP");
    const std::string wkp = Field(registration, "WKP");
    const std::string akp = Field(registration, "AKP");
    // The body must be exactly these four fields in this order, with nothing more.
    EXPECT_EQ(registration, "ID=e2e-host&KAP=" + kap + "&WKP=" + wkp + "&AKP=" + akp);
    EXPECT_EQ(BodyOf(requests[1]), "RID=e2e-host");

    // What the controller was given: the same identifier and patterns.
    const std::string kapBlob = "5208" + HexOf("e2e-host") + "1210" + HexOf(kap);
    const std::string zeros8 = "0000000000000000";
    // Each record is its prefix, a 16-byte pattern and 96 zero digits, which are 48 zero bytes:
    // 4+16+48 = 68 for AckPkt and 2+16+48 = 66 for WP, matching the span sizes.
    const std::string wapRecord = "0a001000" + HexOf(akp) + std::string(96, '0');
    const std::string winfoRecord = "1000" + HexOf(wkp) + std::string(96, '0');
    EXPECT_THAT(
        Lines(ReadWholeFile(controllerLog)),
        ElementsAre("GetVantoroWakeupCode",
                    "VantoroKAP server=02004a1a7f000001" + zeros8 + " client=02004a1b7f000001" +
                        zeros8 + " a=0 b=1 blob=" + kapBlob + " length=28",
                    "VantoroAckPkt record=" + wapRecord, "VantoroWP record=" + winfoRecord,
                    "VantoroSetDHCPTimeout seconds=3600", "VantoroSupportS5",
                    "GetVantoroWakeupCode"));
    // The private logind must have seen the suspend call and both sleep signals, the three lines
    // counted after resume.
    EXPECT_EQ(logind.EventText(), "Suspend False\nPrepareForSleep true\nPrepareForSleep false\n");

    // Printed for a person reading the test output; nothing here is checked.
    std::cout << "server received:\n";
    for (const std::string& request : requests) {
        std::cout << "  body " << BodyOf(request) << "\n";
    }
    std::cout << "controller was given:\n" << ReadWholeFile(controllerLog);
}

}  // namespace
}  // namespace vantoro::test
