// The registration server's TLS: protocol versions, failed handshakes in the log, and the
// self-signed mode's CA and certificates.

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

// Runs both ends of a handshake in one thread over an in-memory BIO pair, alternating client and
// server steps for at most 20 rounds, and answers true only when both finish and the client ended
// up on TLS 1.1.
bool HandshakeInMemory(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
    test::Ssl client(SSL_new(clientCtx));
    test::Ssl server(SSL_new(serverCtx));
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    // The same BIO serves each side for reading and writing, and each SSL takes it over, so
    // neither BIO is freed here.
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    for (int i = 0; i < 20; ++i) {
        const int c = SSL_do_handshake(client.get());
        const int s = SSL_do_handshake(server.get());
        if (c == 1 && s == 1) {
            // A handshake that completes on a newer version still gives false, because the check
            // is about TLS 1.1 being usable.
            return SSL_version(client.get()) == TLS1_1_VERSION;
        }
    }
    // Reached when either side never reports completion within the 20 rounds, for instance when
    // the local library refuses the old version.
    return false;
}

// Shows that the server turns away TLS 1.0 and 1.1, after first proving that this machine can
// speak TLS 1.1 with a server that allows it, so a refusal can only come from the server under
// test.
TEST_F(RegServerTest, OldProtocolVersionsAreRefused) {
    test::SslCtx permissive(SSL_CTX_new(TLS_server_method()));
    // Security level 0, both here and in the cipher string, lets the old protocols and their
    // ciphers through; the minimum version is lowered to TLS 1.0 to match.
    SSL_CTX_set_security_level(permissive.get(), 0);
    SSL_CTX_set_cipher_list(permissive.get(), "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(permissive.get(), TLS1_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(permissive.get(), certs_->server.cert.c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(permissive.get(), certs_->server.key.c_str(), SSL_FILETYPE_PEM),
        1);
    auto old = test::MakeClientContext(certs_->caCert, TLS1_1_VERSION);
    ASSERT_TRUE(HandshakeInMemory(old.get(), permissive.get()))
        << "this machine's OpenSSL cannot speak TLS 1.1 at all; the test would prove nothing";

    // Each old version must fail against the real server.
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        auto ctx = test::MakeClientContext(certs_->caCert, version);
        TlsClient client(ctx.get(), port_);
        EXPECT_FALSE(client.Handshake()) << "version " << version;
    }
    // A TLS 1.2 client must still succeed, which shows the failures above are not a connection
    // problem.
    auto modern = test::MakeClientContext(certs_->caCert, TLS1_2_VERSION);
    TlsClient client(modern.get(), port_);
    EXPECT_TRUE(client.Handshake());
}

TEST_F(RegServerTest, SelfSignedModeMakesACertificateForEveryName) {
    // The server is stopped so that it picks up the new certificate and key when it starts again.
    StopServer();
    SelfSignedFiles files;
    std::string error;
    // One call writes the CA and a server certificate that covers both names into the folder.
    ASSERT_TRUE(MakeSelfSigned(*dir_ + "/own", {"localhost", "127.0.0.1"}, files, error)) << error;
    config_.certFile = files.serverCert;
    config_.keyFile = files.serverKey;
    StartServer();
    ::setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
    // The Post helper is asked for both names, and each must verify against the new CA, which the
    // SSL_CERT_FILE setting above makes OpenSSL's default trust file.
    EXPECT_EQ(Narrow(Post("RID=x", "localhost").text), "Success");
    EXPECT_EQ(Narrow(Post("RID=x", "127.0.0.1").text), "Success");

    auto ctx = test::MakeClientContext(files.caCert);
    EXPECT_TRUE(TlsClient(ctx.get(), port_, "localhost").Handshake());
    // A name that is not in the certificate must fail verification, even under the right CA.
    EXPECT_FALSE(TlsClient(ctx.get(), port_, "wake.example.net").Handshake());
    // The old test CA does not vouch for it.
    ::setenv("SSL_CERT_FILE", certs_->caCert.c_str(), 1);
    // With trust pointed back at the fixture's CA, the exchange fails before anything is sent.
    EXPECT_EQ(Post("RID=x").status, ExchangeResult::Status::SendFailed);

    // A later start keeps the CA, so the clients that trust it go on working, while the
    // server certificate is made afresh.
    StopServer();
    // Both files are read before the second run so that the CA can be compared as unchanged and
    // the server certificate as replaced.
    const std::string firstCa = ReadFile(files.caCert);
    const std::string firstServer = ReadFile(files.serverCert);
    SelfSignedFiles again;
    ASSERT_TRUE(MakeSelfSigned(*dir_ + "/own", {"localhost"}, again, error)) << error;
    EXPECT_EQ(ReadFile(again.caCert), firstCa);
    EXPECT_NE(ReadFile(again.serverCert), firstServer);
    config_.certFile = again.serverCert;
    config_.keyFile = again.serverKey;
    StartServer();
    ::setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
    EXPECT_EQ(Narrow(Post("RID=x", "localhost").text), "Success");

    // Names go into the certificate as they are: anything else is refused.
    for (const std::string bad : {"", "a,DNS:evil.example", "two words", "x\ny"}) {
        EXPECT_FALSE(MakeSelfSigned(*dir_ + "/bad", {bad}, again, error)) << bad;
    }
}

// Everything the header alone decides is answered at once: the body is never waited
// for (the request below announces one and never sends it).

void NotTls(std::uint16_t port, const std::string& bytes) {
    // Opens a plain TCP connection to the loopback port and sends raw bytes with no TLS; an empty
    // string sends nothing and leaves the connection silent.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    char buf[256];
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The loop drains the connection until the server closes it, or the 5 s receive timeout or an
    // error ends it, so the server has finished with this connection before the caller reads the
    // log.
    while (::recv(fd.get(), buf, sizeof buf, 0) > 0) {
    }
}

// Counts overlapping matches, because the search resumes one character after each hit: "aa" in
// "aaa" counts 2.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(RegServerTest, FailedHandshakesAreLoggedWithTheirPeerAtABoundedRate) {
    StopServer();
    // A budget of three log lines per window, so that six failures can show the cut-off.
    config_.handshakeLogsPerMinute = 3;
    StartServer();
    for (int i = 0; i < 6; ++i) {
        NotTls(port_, "GET / HTTP/1.0\r\n\r\n");
    }
    std::this_thread::sleep_for(100ms);
    std::string log = ReadFile(logFile_);
    EXPECT_EQ(Count(log, "127.0.0.1:"), 3u) << log;
    EXPECT_EQ(Count(log, " TLS handshake failed: "), 3u) << log;
    // Silent ones are cut at the silence bound and count against the same budget.
    NotTls(port_, "");
    log = ReadFile(logFile_);
    EXPECT_EQ(Count(log, "127.0.0.1:"), 3u) << log;

    StopServer();
    // A restart with a larger budget lets the silent connection's own line appear.
    config_.handshakeLogsPerMinute = 10;
    StartServer();
    NotTls(port_, "");
    log = ReadFile(logFile_);
    EXPECT_EQ(Count(log, " connection cut off: silent for too long"), 1u) << log;

    // What was left out is counted when the next window opens.
    StopServer();
    // Two lines per one-second window: of the five failures two are logged and 5 − 2 = 3 are left
    // out, and the failure after 1.2 s, in a new window, brings out the "3 more" summary.
    config_.handshakeLogsPerMinute = 2;
    config_.handshakeLogWindow = 1s;
    StartServer();
    for (int i = 0; i < 5; ++i) {
        NotTls(port_, "not a handshake");
    }
    std::this_thread::sleep_for(1200ms);
    NotTls(port_, "not a handshake");
    std::this_thread::sleep_for(100ms);
    log = ReadFile(logFile_);
    EXPECT_NE(log.find("3 more failed TLS handshakes were not logged"), std::string::npos) << log;
    EXPECT_EQ(Answer("RID=x"), "Success");  // and the server goes on
}

TEST(SelfSigned, PlantedLinksAreReplacedNotFollowed) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-plant");
    const std::string own = dir + "/own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious\n";
    // Each output name is planted as a symlink to one victim file before the first run.
    for (const char* name : {"server.key", "server.pem", "ca.key", "ca.pem"}) {
        ASSERT_EQ(::symlink(victim.c_str(), (own + "/" + name).c_str()), 0);
    }
    SelfSignedFiles files;
    std::string error;
    ASSERT_TRUE(MakeSelfSigned(own, {"localhost"}, files, error)) << error;
    // The victim keeps its contents, so none of the writes went through a link.
    EXPECT_EQ(ReadFile(victim), "precious\n");
    for (const std::string& path :
         {files.serverKey, files.serverCert, files.caCert, own + "/ca.key"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is still a link";
        const bool secret = path.ends_with(".key");
        // The key files must be 0600 and the certificates 0644.
        EXPECT_EQ(st.st_mode & 0777, secret ? 0600u : 0644u) << path;
    }
    // Nothing left behind under a temporary name.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(own)) {
        (void)entry;
        ++entries;
    }
    // Exactly the four outputs, which also shows the replaced links are gone.
    EXPECT_EQ(entries, 4u);
}

TEST(SelfSigned, FoldersThatAreNotTheUsersOwnAreRefused) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-folders");
    SelfSignedFiles files;
    std::string error;
    // A link to a folder.
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
    // A folder reached through a symlink is refused, and the error starts with the path as it was
    // given.
    EXPECT_FALSE(MakeSelfSigned(dir + "/link", {"localhost"}, files, error));
    EXPECT_NE(error.find(dir + "/link: "), std::string::npos) << error;
    // Writable by others.
    ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0777), 0);
    EXPECT_FALSE(MakeSelfSigned(dir + "/open", {"localhost"}, files, error));
    EXPECT_EQ(error, dir + "/open: writable by group or others; refusing to write keys there");
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0775), 0);
    // Group write alone (0775) is refused as well.
    EXPECT_FALSE(MakeSelfSigned(dir + "/open", {"localhost"}, files, error));
    // Another user's (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((dir + "/theirs").c_str(), 0755), 0);
        // Ownership goes to uid and gid 65534, which only root can give away.
        ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(MakeSelfSigned(dir + "/theirs", {"localhost"}, files, error));
        EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
    }
    // The refused runs wrote nothing, not even through the link into the real folder.
    EXPECT_FALSE(std::filesystem::exists(dir + "/real/ca.key"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/open/ca.key"));
    // The user's own folder, closed to others' writes, is fine.
    EXPECT_TRUE(MakeSelfSigned(dir + "/real", {"localhost"}, files, error)) << error;
}

// Verifies `cert` against a store that holds only the CA file, with no intermediates; a load or
// init failure also counts as not verified.
bool VerifiesUnder(const std::string& caFile, X509* cert) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    if (X509_STORE_load_file(store.get(), caFile.c_str()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return false;
    }
    return X509_verify_cert(ctx.get()) == 1;
}

TEST(SelfSigned, TheCaVouchesForItsNamesOnly) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-constraints") + "/ca";
    SelfSignedFiles files;
    std::string error;
    // The names given here are the only ones the CA may vouch for.
    ASSERT_TRUE(MakeSelfSigned(dir, {"wake.example.net", "192.0.2.7"}, files, error)) << error;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> keyFile(
        std::fopen((dir + "/ca.key").c_str(), "r"), &std::fclose);
    ASSERT_TRUE(keyFile);
    const x509::Key caKey(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<std::FILE, decltype(&std::fclose)> caFile(std::fopen(files.caCert.c_str(), "r"),
                                                              &std::fclose);
    const x509::Certificate ca(PEM_read_X509(caFile.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(caKey && ca);
    // Whoever holds the CA key signs for names of their choosing.
    const struct {
        std::string san;
        bool vouched;
    } table[] = {
        {"DNS:wake.example.net", true},
        {"DNS:host.wake.example.net", true},
        {"IP:192.0.2.7", true},
        {"DNS:bank.example.com", false},
        {"DNS:example.net", false},
        {"IP:192.0.2.8", false},
        {"DNS:wake.example.net.evil.example", false},
    };
    for (const auto& row : table) {
        // Every row gets a fresh P-256 key, signed with the CA key read from ca.key.
        const x509::Key key(EVP_EC_gen("P-256"));
        const x509::Certificate cert = x509::Issue({"test",
                                                    "test",
                                                    -60,
                                                    3600,
                                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                                     {NID_ext_key_usage, "serverAuth"},
                                                     {NID_subject_alt_name, row.san}}},
                                                   key.get(), ca.get(), caKey.get());
        ASSERT_TRUE(cert) << row.san;
        EXPECT_EQ(VerifiesUnder(files.caCert, cert.get()), row.vouched) << row.san;
    }
    // Asking for a name the kept CA may not vouch for makes a new CA that may.
    const std::string firstCa = ReadFile(files.caCert);
    // A name the kept CA already covers leaves the CA file unchanged.
    ASSERT_TRUE(MakeSelfSigned(dir, {"wake.example.net"}, files, error)) << error;
    EXPECT_EQ(ReadFile(files.caCert), firstCa);
    // A name outside the CA's names makes a new CA.
    ASSERT_TRUE(MakeSelfSigned(dir, {"other.example.org"}, files, error)) << error;
    EXPECT_NE(ReadFile(files.caCert), firstCa);
}

}  // namespace
}  // namespace vantoro::regserver
