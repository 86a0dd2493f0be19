// The WinHTTP transport under Wine against Linux-side loopback HTTPS servers started by the
// ctest fixture (one per test certificate), with the test CA in the prefix's "Root" store.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "registration/answer_text.h"
#include "registration/registration.h"
#include "tests/registration/recording_ports.h"
#include "tests/support/capture_file.h"

namespace vantoro {
namespace {

using testing::EventLog;
using testing::RecordingPrompts;
using testing::RecordingSleep;
using testing::Widen;

std::string FixtureDir() {
    const char* dir = std::getenv("VANTORO_TEST_HTTPS_DIR");
    return dir ? dir : "";
}

int PortOf(const std::string& kind) {
    std::ifstream in(FixtureDir() + "/" + kind + ".port");
    int port = 0;
    in >> port;
    return port;
}

std::vector<std::string> Captured(const std::string& kind) {
    return test::ReadCaptureFile(FixtureDir() + "/" + kind + ".requests");
}

// By name: Wine's certificate policy matches the host against DNS names only, never
// against an IP address entry.
std::string UrlOf(int port) {
    return "https://localhost:" + std::to_string(port) + "/wowinfo.php";
}

RegistrationBody BodyOf(std::string_view text) {
    RegistrationBody body;
    std::memcpy(body.postStr.data(), text.data(), text.size());
    body.length = static_cast<int>(text.size());
    return body;
}

class WinHttpTransport : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(FixtureDir().empty()) << "run through ctest"; }

    int Send(const std::string& url, RegistrationBody& body) {
        RegistrationPorts ports{SystemTransport(), prompts_, sleep_.Fn(),
                                [this](std::string_view line) { progress_.emplace_back(line); }};
        return SendRegistrationRequest(Widen(url), body, body.length, ports);
    }

    // Three lines, "attempt N of 3: URL: CALL: the system's text (CODE)".
    // A certificate failure is 12175 on Windows, 12157 (the handshake) under Wine.
    void ExpectReasons(const std::string& url, const std::string& call,
                       std::vector<unsigned long> codes) {
        ASSERT_EQ(progress_.size(), 3u);
        for (std::size_t i = 0; i < progress_.size(); ++i) {
            const std::string& line = progress_[i];
            std::cout << line << "\n";
            const std::string head =
                "attempt " + std::to_string(i + 1) + " of 3: " + url + ": " + call + ": ";
            EXPECT_EQ(line.substr(0, head.size()), head) << line;
            bool known = false;
            for (unsigned long code : codes) {
                const std::string tail = " (" + std::to_string(code) + ")";
                known = known || (line.size() > head.size() + tail.size() &&
                                  line.substr(line.size() - tail.size()) == tail);
            }
            EXPECT_TRUE(known) << line;
            // Words, from the system or the documented name, not a bare number.
            EXPECT_EQ(line.find(": error ("), std::string::npos) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }

    EventLog log_;
    RecordingPrompts prompts_{log_};
    RecordingSleep sleep_{log_, {}};
    std::vector<std::string> progress_;
};

std::vector<std::string> HeaderLines(const std::string& request) {
    std::vector<std::string> lines;
    const std::size_t end = request.find("\r\n\r\n");
    std::size_t pos = 0;
    while (pos < end) {
        const std::size_t eol = request.find("\r\n", pos);
        lines.push_back(request.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return lines;
}

TEST_F(WinHttpTransport, RegistrationOnTheWire) {
    const int port = PortOf("server");
    ASSERT_GT(port, 0);
    const std::size_t before = Captured("server").size();
    const std::string text =
        "ID=PC-1&KAP=0123456789ABCDEF&WKP=abcdefghijklmnop&AKP=qrstuvwxy0123456";
    RegistrationBody body = BodyOf(text);

    EXPECT_EQ(Send(UrlOf(port), body), 0);
    EXPECT_TRUE(prompts_.shown.empty());
    const auto requests = Captured("server");
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& request = requests.back();
    std::cout << "captured request:\n" << request << "\n";

    const std::size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(request.substr(end + 4), text);
    const auto lines = HeaderLines(request);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "POST /wowinfo.php HTTP/1.1");
    int contentType = 0;
    bool host = false;
    bool length = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("Content-Type:", 0) == 0) {
            ++contentType;
            EXPECT_EQ(line, "Content-Type: application/x-www-form-urlencoded");
        }
        host = host || line == "Host: localhost:" + std::to_string(port);
        length = length || line == "Content-Length: " + std::to_string(text.size());
        EXPECT_NE(line.rfind("Expect:", 0), 0u) << line;
    }
    EXPECT_EQ(contentType, 1);
    EXPECT_TRUE(host);
    EXPECT_TRUE(length);
}

TEST_F(WinHttpTransport, HugeAnswerIsKeptToTheCap) {
    const int port = PortOf("huge");
    ASSERT_GT(port, 0);
    RegistrationBody body = BodyOf("RID=PC-1");
    EXPECT_EQ(Send(UrlOf(port), body), -1);
    ASSERT_EQ(prompts_.shown.size(), 1u);
    EXPECT_EQ(prompts_.shown[0].size(), kAnswerCap);
    EXPECT_EQ(prompts_.shown[0].find_first_not_of(u'x'), std::u16string::npos);
    EXPECT_TRUE(sleep_.pauses.empty());
}

// Not UTF-8: read in the ANSI code page (Windows-1252 in the test prefix).
TEST_F(WinHttpTransport, EightBitAnswerReadsInTheAnsiCodePage) {
    const int port = PortOf("latin1");
    ASSERT_GT(port, 0);
    RegistrationBody body = BodyOf("RID=PC-1");
    EXPECT_EQ(Send(UrlOf(port), body), -1);
    EXPECT_EQ(prompts_.shown, std::vector<std::u16string>{u"D\u00E9j\u00E0 pris"});
}

// The first connection is taken and never answered: the attempt fails once the receive
// time-out has passed (for real: about five seconds), and the retry succeeds.
TEST_F(WinHttpTransport, SilentServerFailsTheAttemptAfterTheReceiveTimeOut) {
    const int port = PortOf("silent");
    ASSERT_GT(port, 0);
    RegistrationBody body = BodyOf("RID=PC-1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(UrlOf(port), body), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    // The server holds the connection for 60 s: the attempt ends at the receive time-out
    // (the retry's pause goes through the sleep port and costs nothing here).
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
    EXPECT_EQ(sleep_.pauses, std::vector<int>{3000});
    EXPECT_EQ(Captured("silent").size(), 2u);
    EXPECT_TRUE(prompts_.shown.empty());
}

class WinHttpBadCertificate : public WinHttpTransport,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(WinHttpBadCertificate, FailsLikeAnUnreachableServerBeforeAnyByte) {
    const std::string kind = GetParam();
    const int port = PortOf(kind);
    ASSERT_GT(port, 0);
    RegistrationBody body = BodyOf("RID=PC-1");
    EXPECT_EQ(Send(UrlOf(port), body), -1);
    EXPECT_EQ(prompts_.shown, std::vector<std::u16string>{u"Connect Server fail"});
    EXPECT_EQ(sleep_.pauses, (std::vector<int>{3000, 3000}));
    EXPECT_TRUE(Captured(kind).empty());
    ExpectReasons(UrlOf(port), "WinHttpSendRequest",
                  {ERROR_WINHTTP_SECURE_FAILURE, ERROR_WINHTTP_SECURE_CHANNEL_ERROR});
}

INSTANTIATE_TEST_SUITE_P(Kinds, WinHttpBadCertificate,
                         ::testing::Values("selfsigned", "expired", "wronghost", "untrusted"),
                         [](const auto& p) { return std::string(p.param); });

class Winsock {
  public:
    Winsock() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~Winsock() {
        if (ok_) {
            WSACleanup();
        }
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;
    bool ok() const { return ok_; }

  private:
    WSADATA data_{};
    bool ok_ = false;
};

// A port that was free a moment ago and has no listener now.
int ClosedPort() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::closesocket(s);
    return port;
}

TEST_F(WinHttpTransport, UnreachableServerFailsEveryAttempt) {
    Winsock winsock;
    ASSERT_TRUE(winsock.ok());
    const int port = ClosedPort();
    ASSERT_GT(port, 0);
    RegistrationBody body = BodyOf("RID=PC-1");
    EXPECT_EQ(Send(UrlOf(port), body), -1);
    EXPECT_EQ(prompts_.shown, std::vector<std::u16string>{u"Connect Server fail"});
    EXPECT_EQ(sleep_.pauses, (std::vector<int>{3000, 3000}));
    ExpectReasons(UrlOf(port), "WinHttpSendRequest", {ERROR_WINHTTP_CANNOT_CONNECT});
}

// A listener whose backlog completes the TCP connection but that never reads the TLS
// greeting. WinHTTP sends the greeting and waits for the answer under its send and receive
// time-outs, so the attempt fails once that budget has passed, not at a later limit.
TEST_F(WinHttpTransport, HandshakeThatNeverCompletesFailsWithinItsBudget) {
    Winsock winsock;
    ASSERT_TRUE(winsock.ok());
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string body = "RID=PC-1";

    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult result = SystemTransport().Exchange(
        Widen(UrlOf(ntohs(addr.sin_port))),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const auto waited = std::chrono::steady_clock::now() - start;
    ::closesocket(listener);

    EXPECT_EQ(result.status, ExchangeResult::Status::SendFailed) << result.error;
    const auto budget = std::chrono::milliseconds(kHttpsReceiveTimeoutMs);
    EXPECT_GE(waited, budget - std::chrono::milliseconds(500));
    EXPECT_LT(waited, budget + std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace vantoro
