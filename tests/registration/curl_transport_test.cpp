// The libcurl transport against a real HTTPS server on loopback, with certificates made
// for the test and trusted through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "arming/records.h"
#include "base/linux/unique_fd.h"
#include "registration/answer_text.h"
#include "registration/linux/https_client.h"
#include "registration/registration.h"
#include "tests/registration/recording_ports.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/unresolvable_host.h"

namespace vantoro {
namespace {

using test::HttpsTestServer;
using test::ScriptStep;
using testing::EventLog;
using testing::RecordingPrompts;
using testing::RecordingSleep;
using testing::Widen;

class CurlTransport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = test::MakeTempDir("vantoro-registration");
        ASSERT_FALSE(dir_.empty());
        std::string error;
        certs_ = test::MakeTestCerts(dir_, &error);
        ASSERT_TRUE(certs_.has_value()) << error;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(certs_.has_value());
        ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    void Start(const test::CertPair& pair, std::vector<ScriptStep> script) {
        std::string error;
        ASSERT_TRUE(server_.Start(pair.cert, pair.key, std::move(script), 0, &error)) << error;
    }

    // SendRegistrationRequest through the real transport, with recorded prompts and pauses.
    int Send(const std::string& url, RegistrationBody& body, std::deque<bool> replies = {}) {
        prompts_.emplace(log_, std::move(replies));
        RegistrationPorts ports{SystemTransport(), *prompts_, sleep_.Fn(),
                                [this](std::string_view line) { progress_.emplace_back(line); }};
        return SendRegistrationRequest(Widen(url), body, body.length, ports);
    }

    static std::string Expected(std::uint16_t port, const std::string& body) {
        return "POST /wowinfo.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static inline std::string dir_;
    static inline std::optional<test::TestCerts> certs_;
    HttpsTestServer server_;
    EventLog log_;
    std::optional<RecordingPrompts> prompts_;
    RecordingSleep sleep_{log_, {}};
    std::vector<std::string> progress_;  // the lines a failed attempt leaves
};

// A TCP socket on an ephemeral loopback port, closed when it goes; `listening` lets the
// kernel's backlog complete connections that nobody ever accepts.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            (!listening || ::listen(fd_.get(), 4) == 0) &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    void Close() { fd_.Reset(); }
    // 0 when the socket could not be set up.
    std::uint16_t Port() const { return port_; }
    std::string Url() const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/wowinfo.php";
    }

  private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

RegistrationBody Registration(bool ack) {
    struct Counting final : RandomSource {
        int n = 0;
        std::optional<int> Next15() override { return 48 + (n++ % 10); }
    } source;
    ArmingRecords records;
    const std::string id = "PC-1";
    EXPECT_EQ(
        BuildArmingRecords(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()),
                           ack, source, records),
        BuildStatus::Ok);
    return records.body;
}

RegistrationBody Withdrawal() {
    RegistrationBody body;
    const std::string id = "PC-1";
    EXPECT_TRUE(BuildWithdrawalBody(
        std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), body));
    return body;
}

TEST_F(CurlTransport, RegistrationOnTheWire) {
    Start(certs_->server, {ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Registration(true);
    EXPECT_EQ(Send(server_.Url(), body), 0);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], Expected(server_.Port(), std::string(body.Text())));
    EXPECT_EQ(body.Text().substr(0, 3), "ID=");
    EXPECT_TRUE(prompts_->shown.empty());
    std::cout << "captured request:\n" << requests[0] << "\n";
}

TEST_F(CurlTransport, WithdrawalOnTheWire) {
    Start(certs_->server, {ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Withdrawal();
    EXPECT_EQ(Send(server_.Url(), body), 0);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], Expected(server_.Port(), "RID=PC-1"));
}

// A kept client handle changes nothing a server sees: each exchange is its own connection
// with its own handshake and the same request, while it lives and after it has gone.
TEST_F(CurlTransport, KeptHandleMakesEachExchangeAsANewHandleWould) {
    Start(certs_->server, {ScriptStep::Answer(200, "Success"), ScriptStep::Answer(200, "Success"),
                           ScriptStep::Answer(200, "Success"), ScriptStep::Answer(200, "Success"),
                           ScriptStep::Answer(200, "Success"), ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Withdrawal();
    const std::string expected = Expected(server_.Port(), "RID=PC-1");
    struct Row {
        const char* label;
        bool kept;
    };
    const Row rows[] = {{"new handles", false}, {"kept handle", true}, {"after it went", false}};
    int sent = 0;
    for (const Row& row : rows) {
        std::optional<KeptHttpsClient> kept;
        if (row.kept) kept.emplace();
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(Send(server_.Url(), body), 0) << row.label << " " << n;
            ++sent;
        }
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(sent)) << row.label;
        EXPECT_EQ(requests[sent - 2], expected) << row.label;
        EXPECT_EQ(requests[sent - 1], expected) << row.label;
        EXPECT_EQ(server_.Connections(), sent) << row.label;
        EXPECT_EQ(server_.HandshakeFailures(), 0) << row.label;
    }
}

TEST_F(CurlTransport, OverwriteAfterOkPostsTheLongerBody) {
    Start(certs_->server, {ScriptStep::Answer(200, "IDExist"), ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Registration(false);
    const std::string first(body.Text());
    EXPECT_EQ(Send(server_.Url(), body, {true}), 0);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], Expected(server_.Port(), first));
    EXPECT_EQ(requests[1], Expected(server_.Port(), first + "&OW=1"));
    EXPECT_EQ(prompts_->asked, 1);
}

struct StatusCase {
    const char* name;
    int status;
    std::string body;
    int result;
    std::vector<std::u16string> shown;
};

class CurlAnswers : public CurlTransport, public ::testing::WithParamInterface<StatusCase> {};

// Only the body decides, whatever the status; 8-bit bodies that are not UTF-8 read as Latin-1.
TEST_P(CurlAnswers, BodyDecides) {
    const StatusCase& c = GetParam();
    Start(certs_->server, {ScriptStep::Answer(c.status, c.body)});
    RegistrationBody body = Registration(false);
    EXPECT_EQ(Send(server_.Url(), body), c.result);
    EXPECT_EQ(prompts_->shown, c.shown);
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_TRUE(sleep_.pauses.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CurlAnswers,
    ::testing::Values(StatusCase{"ServerErrorSaysSuccess", 500, "Success", 0, {}},
                      StatusCase{"ErrorPage",
                                 404,
                                 "<html><body>Not Found</body></html>",
                                 -1,
                                 {u"<html><body>Not Found</body></html>"}},
                      StatusCase{"EmptyBody", 200, "", -1, {u""}},
                      StatusCase{"SuccessWithLineBreak", 200, "Success\r\n", -1, {u"Success\r\n"}},
                      StatusCase{
                          "Utf8", 200, "D\xC3\xA9j\xC3\xA0 pris", -1, {u"D\u00E9j\u00E0 pris"}},
                      StatusCase{"Latin1", 200, "D\xE9j\xE0 pris", -1, {u"D\u00E9j\u00E0 pris"}}),
    [](const auto& p) { return std::string(p.param.name); });

class CurlBadCertificate : public CurlTransport,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(CurlBadCertificate, FailsLikeAnUnreachableServerBeforeAnyByte) {
    const std::string kind = GetParam();
    const test::CertPair& pair = kind == "selfsigned"  ? certs_->selfSigned
                                 : kind == "expired"   ? certs_->expired
                                 : kind == "wronghost" ? certs_->wrongHost
                                                       : certs_->untrusted;
    Start(pair, {ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Registration(false);
    EXPECT_EQ(Send(server_.Url(), body), -1);
    EXPECT_EQ(prompts_->shown, std::vector<std::u16string>{u"Connect Server fail"});
    EXPECT_EQ(sleep_.pauses, (std::vector<int>{3000, 3000}));
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_EQ(server_.Connections(), 3);  // three attempts reached the server
}

INSTANTIATE_TEST_SUITE_P(Kinds, CurlBadCertificate,
                         ::testing::Values("selfsigned", "expired", "wronghost", "untrusted"),
                         [](const auto& p) { return std::string(p.param); });

// The test CA is trusted only through SSL_CERT_FILE: without it the good server fails too.
TEST_F(CurlTransport, TrustComesFromSslCertFile) {
    Start(certs_->server, {ScriptStep::Answer(200, "Success")});
    ::unsetenv("SSL_CERT_FILE");
    const std::string body = "RID=PC-1";
    const ExchangeResult result = SystemTransport().Exchange(
        Widen(server_.Url()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_EQ(result.status, ExchangeResult::Status::SendFailed);
    EXPECT_FALSE(result.error.empty());
    EXPECT_TRUE(server_.Requests().empty());

    ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);  // a folder without hashed links trusts nothing
    const ExchangeResult again = SystemTransport().Exchange(
        Widen(server_.Url()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_EQ(again.status, ExchangeResult::Status::SendFailed);
}

// A server that takes the request and never answers fails the attempt once the receive
// time-out has passed (for real: about five seconds); the retry then succeeds.
TEST_F(CurlTransport, SilentServerFailsTheAttemptAfterTheReceiveTimeOut) {
    Start(certs_->server, {ScriptStep::Silent(), ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Withdrawal();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(server_.Url(), body), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    // The server holds the connection for 60 s: the attempt ends at the receive time-out
    // (the retry's pause goes through the sleep port and costs nothing here).
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
    EXPECT_EQ(sleep_.pauses, std::vector<int>{3000});
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_TRUE(prompts_->shown.empty());
}

// A listener whose backlog completes the TCP connection but that never reads the TLS
// greeting: the handshake counts against the connect budget (resolve plus connect), so the
// attempt fails once that has passed, not at a later limit.
TEST_F(CurlTransport, HandshakeThatNeverCompletesFailsWithinTheConnectBudget) {
    LoopbackSocket listener(true);
    ASSERT_NE(listener.Port(), 0);
    const std::string body = "RID=PC-1";

    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult result = SystemTransport().Exchange(
        Widen(listener.Url()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.status, ExchangeResult::Status::SendFailed) << result.error;
    const auto budget = std::chrono::milliseconds(kHttpsResolveTimeoutMs + kHttpsConnectTimeoutMs);
    EXPECT_GE(waited, budget - std::chrono::milliseconds(250));
    EXPECT_LT(waited, budget + std::chrono::milliseconds(1500));
}

TEST_F(CurlTransport, HugeAnswerIsKeptToTheCap) {
    Start(certs_->server, {ScriptStep::Huge(3u << 20)});
    RegistrationBody body = Withdrawal();
    EXPECT_EQ(Send(server_.Url(), body), -1);
    ASSERT_EQ(prompts_->shown.size(), 1u);
    EXPECT_EQ(prompts_->shown[0].size(), kAnswerCap);
    EXPECT_EQ(prompts_->shown[0].find_first_not_of(u'x'), std::u16string::npos);
    EXPECT_TRUE(sleep_.pauses.empty());
}

TEST_F(CurlTransport, RefusedConnectionFailsEveryAttempt) {
    // A port that was free a moment ago and has no listener now.
    LoopbackSocket closed(false);
    ASSERT_NE(closed.Port(), 0);
    closed.Close();
    const std::string url = closed.Url();
    RegistrationBody body = Registration(false);
    EXPECT_EQ(Send(url, body), -1);
    EXPECT_EQ(prompts_->shown, std::vector<std::u16string>{u"Connect Server fail"});
    EXPECT_EQ(sleep_.pauses, (std::vector<int>{3000, 3000}));
}

TEST_F(CurlTransport, UnknownHostFailsEveryAttempt) {
    RegistrationBody body = Registration(false);
    EXPECT_EQ(Send(std::string("https://") + test::kUnresolvableHost + "/wowinfo.php", body), -1);
    EXPECT_EQ(prompts_->shown, std::vector<std::u16string>{u"Connect Server fail"});
    EXPECT_EQ(sleep_.pauses, (std::vector<int>{3000, 3000}));
}

// Each failed attempt leaves one line with curl's own reason, and the message box text
// stays the same whatever the reason was.
struct ReasonCase {
    const char* name;
    const char* certificate;  // which server certificate; "" for no server at all
    std::string reason;       // curl's error text after "attempt N of 3: URL: "
};

class CurlFailureReasons : public CurlTransport,
                           public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(CurlFailureReasons, OneLinePerFailedAttemptWithTheReason) {
    const ReasonCase& c = GetParam();
    const std::string kind = c.certificate;
    std::string url;
    if (kind.empty()) {
        LoopbackSocket closed(false);
        ASSERT_NE(closed.Port(), 0);
        closed.Close();
        url = closed.Url();
    } else {
        const test::CertPair& pair = kind == "selfsigned"  ? certs_->selfSigned
                                     : kind == "expired"   ? certs_->expired
                                     : kind == "wronghost" ? certs_->wrongHost
                                                           : certs_->untrusted;
        Start(pair, {ScriptStep::Answer(200, "Success")});
        url = server_.Url();
    }
    RegistrationBody body = Registration(false);
    EXPECT_EQ(Send(url, body), -1);
    EXPECT_EQ(prompts_->shown, std::vector<std::u16string>{u"Connect Server fail"});
    ASSERT_EQ(progress_.size(), 3u);
    for (std::size_t i = 0; i < progress_.size(); ++i) {
        const std::string head = "attempt " + std::to_string(i + 1) + " of 3: " + url + ": ";
        ASSERT_EQ(progress_[i].substr(0, head.size()), head) << progress_[i];
        std::cout << progress_[i] << "\n";  // what a failed run prints
        const std::string said = progress_[i].substr(head.size());
        if (kind.empty()) {
            // The connection time curl reports may be a millisecond or two.
            EXPECT_TRUE(said.starts_with("Failed to connect to 127.0.0.1 port ")) << said;
            EXPECT_TRUE(said.ends_with(": Couldn't connect to server")) << said;
        } else {
            EXPECT_EQ(said, c.reason);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CurlFailureReasons,
    ::testing::Values(
        ReasonCase{"Refused", "", ""},
        ReasonCase{"Untrusted", "untrusted",
                   "SSL certificate problem: unable to get local issuer certificate"},
        ReasonCase{"SelfSigned", "selfsigned", "SSL certificate problem: self-signed certificate"},
        ReasonCase{"Expired", "expired", "SSL certificate problem: certificate has expired"},
        ReasonCase{"WrongHost", "wronghost",
                   "SSL: no alternative certificate subject name matches target host name "
                   "'127.0.0.1'"}),
    [](const auto& p) { return std::string(p.param.name); });

// A server that takes the request and stays silent: the line says what the limit was.
TEST_F(CurlTransport, SilentServerAttemptSaysItHeardNothing) {
    Start(certs_->server, {ScriptStep::Silent(), ScriptStep::Answer(200, "Success")});
    RegistrationBody body = Withdrawal();
    EXPECT_EQ(Send(server_.Url(), body), 0);
    EXPECT_EQ(progress_, std::vector<std::string>{"attempt 1 of 3: " + server_.Url() +
                                                  ": no data for 5000 ms"});
}

// An error page is shown as the server sent it and said on one line, line breaks flattened.
TEST_F(CurlTransport, AnsweredErrorPageIsSaidOnOneLine) {
    Start(certs_->server, {ScriptStep::Answer(404, "<html>\r\n<b>Not</b> here</html>")});
    RegistrationBody body = Withdrawal();
    EXPECT_EQ(Send(server_.Url(), body), -1);
    EXPECT_EQ(prompts_->shown, std::vector<std::u16string>{u"<html>\r\n<b>Not</b> here</html>"});
    EXPECT_EQ(progress_,
              std::vector<std::string>{server_.Url() +
                                       ": the server answered: <html>  <b>Not</b> here</html>"});
}

}  // namespace
}  // namespace vantoro
