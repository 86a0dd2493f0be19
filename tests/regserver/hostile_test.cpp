// vantoro-regserver as its own process against hostile requests: compressed bodies are
// refused before anything inflates them, and a request that is cut (late, or past the
// connection's byte bound) is never acted on.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/regserver/tls_client.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;
using test::MakeClientContext;
using test::RawRequest;
using test::ResponseBody;
using test::ResponseStatus;
using test::TlsClient;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A peak memory figure of the server process, in KiB (VmHWM); -1 when unreadable.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            long kib = -1;
            const std::size_t digits = line.find_first_of("0123456789");
            std::from_chars(line.data() + digits, line.data() + line.size(), kib);
            return kib;
        }
    }
    return -1;
}

// Whether the database holds `id`, read the way an operator would: read-only, beside
// the running server.
bool Stored(const std::string& db, const std::string& id) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT 1 FROM registrations WHERE CAST(id AS BLOB) = ?1", -1,
                           &rawStmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot read " << db << ": " << sqlite3_errmsg(raw);
        return false;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(rawStmt, &sqlite3_finalize);
    sqlite3_bind_blob(rawStmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    return sqlite3_step(rawStmt) == SQLITE_ROW;
}

std::string Registration(const std::string& id) {
    return "ID=" + id + "&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M";
}

// The client's request with one more header line (ending in CRLF) before the blank line.
std::string WithHeader(const std::string& body, const std::string& header) {
    std::string request =
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", body);
    const std::size_t end = request.find("\r\n\r\n");
    request.insert(end + 2, header);
    return request;
}

std::string Gzip(const std::string& data, int windowBits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `prefix` followed by `zeros` zero bytes, brotli-compressed as a stream (the whole
// plain text is never held).
std::string Brotli(const std::string& prefix, std::size_t zeros) {
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 9);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 24);
    std::string out;
    const std::string block(1 << 20, '\0');
    std::size_t left = zeros;
    bool first = true;
    for (;;) {
        const std::string_view chunk =
            first ? std::string_view(prefix)
                  : std::string_view(block).substr(0, std::min(block.size(), left));
        const bool last = !first && left <= block.size();
        if (!first) {
            left -= chunk.size();
        }
        first = false;
        std::size_t availIn = chunk.size();
        const auto* nextIn = reinterpret_cast<const uint8_t*>(chunk.data());
        const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        for (;;) {
            uint8_t buf[4096];
            std::size_t availOut = sizeof buf;
            uint8_t* nextOut = buf;
            if (!BrotliEncoderCompressStream(enc.get(), op, &availIn, &nextIn, &availOut, &nextOut,
                                             nullptr)) {
                return {};
            }
            out.append(reinterpret_cast<const char*>(buf), sizeof buf - availOut);
            if (availIn == 0 && !BrotliEncoderHasMoreOutput(enc.get()) &&
                (!last || BrotliEncoderIsFinished(enc.get()))) {
                break;
            }
        }
        if (last) {
            return out;
        }
    }
}

// The server program as a child with a fresh database; killed when the object goes.
class Server {
  public:
    explicit Server(std::vector<std::string> extra = {}) {
        dir_ = vantoro::test::MakeTempDir("regserver-hostile");
        std::string error;
        const auto certs = vantoro::test::MakeTestCerts(dir_ + "/certs", &error);
        if (!certs) {
            ADD_FAILURE() << error;
            return;
        }
        ca_ = certs->caCert;
        ::chmod(certs->server.key.c_str(), 0600);  // the server refuses a key others can read
        // As root the server must be told whom to become, and that user must reach the
        // folder of its database.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                ADD_FAILURE() << "cannot hand " << dir_ << " to nobody";
                return;
            }
            extra.insert(extra.begin(), {"--user", "nobody"});
        }
        std::vector<std::string> args = {VANTORO_REGSERVER_PROGRAM,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         certs->server.cert,
                                         "--key",
                                         certs->server.key,
                                         "--db",
                                         Db(),
                                         "--log",
                                         Log(),
                                         "--port-file",
                                         dir_ + "/port"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::ifstream in(dir_ + "/port");
            int port = 0;
            if (in >> port && port > 0) {
                port_ = static_cast<std::uint16_t>(port);
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Db() const { return dir_ + "/reg.db"; }
    std::string Log() const { return dir_ + "/server.log"; }
    const std::string& Ca() const { return ca_; }

  private:
    std::string dir_;
    std::string ca_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class HostileRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // the server may cut a client that is still writing
        ASSERT_NE(server_.Port(), 0) << ReadFile(server_.Log());
        ctx_ = MakeClientContext(server_.Ca());
        ASSERT_TRUE(ctx_);
    }

    // Sends `request` whole and returns what came back before the server closed.
    std::string Exchange(const std::string& request) {
        TlsClient client(ctx_.get(), server_.Port());
        EXPECT_TRUE(client.Handshake());
        client.Send(request);
        bool closed = false;
        return client.ReadAll(10s, closed);
    }

    // The server still serves an honest client and stores what it answered "Success".
    void ExpectStillServing(const std::string& id) {
        const std::string response = Exchange(RawRequest(
            "POST", "/wowinfo.php", "application/x-www-form-urlencoded", Registration(id)));
        EXPECT_EQ(ResponseBody(response), "Success") << response;
        EXPECT_TRUE(Stored(server_.Db(), id));
    }

    Server server_;
    test::SslCtx ctx_;
};

struct EncodedCase {
    const char* name;
    const char* encoding;
    std::string (*encode)(const std::string&);
};

class CompressedBodies : public HostileRequests,
                         public ::testing::WithParamInterface<EncodedCase> {};

TEST_P(CompressedBodies, AreRefusedAndNeverStored) {
    const std::string id = std::string("compressed-") + GetParam().name;
    const std::string body = GetParam().encode(Registration(id));
    ASSERT_FALSE(body.empty());
    const std::string response = Exchange(
        WithHeader(body, std::string("Content-Encoding: ") + GetParam().encoding + "\r\n"));
    const int status = ResponseStatus(response);
    EXPECT_GE(status, 400) << response;
    EXPECT_LT(status, 500) << response;
    EXPECT_NE(ResponseBody(response), "Success");
    EXPECT_FALSE(Stored(server_.Db(), id));
    ExpectStillServing(id + "-plain");
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, CompressedBodies,
    ::testing::Values(
        EncodedCase{"gzip", "gzip", [](const std::string& s) { return Gzip(s, 15 + 16); }},
        EncodedCase{"deflate", "deflate", [](const std::string& s) { return Gzip(s, 15); }},
        EncodedCase{"brotli", "br", [](const std::string& s) { return Brotli(s, 0); }}),
    [](const auto& p) { return std::string(p.param.name); });

// Eight brotli bodies of a few hundred bytes that would each inflate to 256 MiB.
TEST_F(HostileRequests, BrotliBombsLeaveTheServerUnder64MiB) {
    const std::string bomb = Brotli(Registration("bomb") + "&X=", std::size_t{256} << 20);
    ASSERT_FALSE(bomb.empty());
    ASSERT_LT(bomb.size(), 1024u);  // small enough to pass any body bound
    const std::string request = WithHeader(bomb, "Content-Encoding: br\r\n");
    ExpectStillServing("before-bombs");
    const long before = PeakKiB(server_.Pid());
    std::vector<std::thread> senders;
    std::vector<std::string> responses(8);
    for (std::size_t i = 0; i < responses.size(); ++i) {
        senders.emplace_back([&, i] { responses[i] = Exchange(request); });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    for (const std::string& response : responses) {
        EXPECT_NE(ResponseBody(response), "Success") << response;
    }
    const long peak = PeakKiB(server_.Pid());
    ASSERT_GT(peak, 0);
    RecordProperty("server_peak_kib", static_cast<int>(peak));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own shadow memory and quarantine dwarf the server's: here only the
    // growth the bombs caused is the server's (inflating them would be 2 GiB).
    EXPECT_LT(peak - before, 64 * 1024) << "peak " << before << " -> " << peak << " KiB";
#else
    (void)before;
    EXPECT_LT(peak, 64 * 1024) << "peak " << peak << " KiB";
#endif
    EXPECT_FALSE(Stored(server_.Db(), "bomb"));
    ExpectStillServing("after-bombs");
}

// A whole request that is complete only after the server's deadline for it.
TEST(CutRequests, ARegistrationFinishedAfterTheDeadlineIsNeverStored) {
    signal(SIGPIPE, SIG_IGN);
    Server server({"--deadline", "2"});
    ASSERT_NE(server.Port(), 0) << ReadFile(server.Log());
    const auto ctx = MakeClientContext(server.Ca());
    const std::string id = "late";
    const std::string request =
        RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded", Registration(id));
    TlsClient client(ctx.get(), server.Port());
    ASSERT_TRUE(client.Handshake());
    // A slow client: the bytes go out in ten pieces over three seconds, the last one
    // after the two-second deadline.
    const std::size_t piece = request.size() / 10 + 1;
    for (std::size_t at = 0; at < request.size(); at += piece) {
        if (at > 0) {
            std::this_thread::sleep_for(330ms);
        }
        if (!client.Send(std::string_view(request).substr(at, piece))) {
            break;  // cut off while writing: fine, as long as nothing is stored
        }
    }
    bool closed = false;
    const std::string response = client.ReadAll(5s, closed);
    EXPECT_NE(ResponseBody(response), "Success") << response;
    std::this_thread::sleep_for(300ms);  // anything the server still did would be done now
    EXPECT_FALSE(Stored(server.Db(), id)) << ReadFile(server.Log());
}

// A whole registration followed by more bytes than a connection may send: either it is
// answered "Success" and stored, or it is cut, unanswered and not stored; never stored
// behind a client's back (whose retry would then meet "IDExist").
TEST_F(HostileRequests, ARegistrationIsStoredOnlyWhenItIsAnsweredBeforeTheByteBound) {
    const std::string flood(64 * 1024, 'x');
    for (int i = 0; i < 20; ++i) {
        const std::string id = "flood-" + std::to_string(i);
        const std::string response =
            Exchange(RawRequest("POST", "/wowinfo.php", "application/x-www-form-urlencoded",
                                Registration(id)) +
                     flood);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ResponseBody(response) == "Success", Stored(server_.Db(), id))
            << "try " << i << ": " << response;
    }
    ExpectStillServing("after-floods");
}

// Header padding that takes the request past the connection's byte bound before its
// body: the registration behind it is never stored.
TEST_F(HostileRequests, ARegistrationBehindOversizedHeadersIsNeverStored) {
    const std::string pad = "X-Pad: " + std::string(40 * 1024, 'p') + "\r\n";
    const std::string response = Exchange(WithHeader(Registration("padded"), pad));
    EXPECT_NE(ResponseBody(response), "Success") << response;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Stored(server_.Db(), "padded"));
    ExpectStillServing("after-padding");
}

}  // namespace
}  // namespace vantoro::regserver
