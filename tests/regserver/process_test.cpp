// vantoro-regserver as its own process: what was answered "Success" survives a kill -9,
// and SIGTERM stops it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "registration/registration.h"
#include "regserver/store.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server program as a child; killed (SIGKILL) when the object goes, if still running.
class ServerProcess {
  public:
    explicit ServerProcess(std::vector<std::string> args) {
        args.insert(args.begin(), VANTORO_REGSERVER_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Running() const { return pid_ > 0; }
    int Signal(int sig) {
        ::kill(pid_, sig);
        return Wait();
    }

  private:
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t pid_ = -1;
};

// The port the server wrote once listening, 0 when it never did.
int WaitForPort(const std::string& portFile) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            return port;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

std::string Post(int port, const std::string& body) {
    const std::string url = "https://localhost:" + std::to_string(port) + "/wowinfo.php";
    const ExchangeResult r = SystemTransport().Exchange(
        std::u16string(url.begin(), url.end()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return r.status == ExchangeResult::Status::Completed ? std::string(r.text.begin(), r.text.end())
                                                         : "(failed: " + r.error + ")";
}

TEST(RegServerProcess, AnsweredRegistrationsSurviveAKillAndTermStopsCleanly) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-process");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::string db = dir + "/reg.db";
    const std::string log = dir + "/server.log";
    const std::vector<std::string> args = {"--listen",       "127.0.0.1:0",
                                           "--cert",         certs->server.cert,
                                           "--key",          certs->server.key,
                                           "--db",           db,
                                           "--log",          log,
                                           "--port-file",    dir + "/port",
                                           "--udp-listen",   "127.0.0.1:0",
                                           "--admin-socket", dir + "/admin.sock"};
    const std::string body = "ID=durable&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M";
    {
        ServerProcess first(args);
        ASSERT_TRUE(first.Running());
        const int port = WaitForPort(dir + "/port");
        ASSERT_NE(port, 0) << ReadFile(log);
        ASSERT_EQ(Post(port, body), "Success");
        const int status = first.Signal(SIGKILL);  // no chance to tidy up
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    {
        auto store = RegistrationStore::Open(db, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->Ids(), std::vector<std::string>{"durable"});
    }
    std::remove((dir + "/port").c_str());
    ServerProcess second(args);
    const int port = WaitForPort(dir + "/port");
    ASSERT_NE(port, 0) << ReadFile(log);
    EXPECT_EQ(Post(port, body), "IDExist");
    EXPECT_EQ(Post(port, "RID=durable"), "Success");
    const int status = second.Signal(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFile(log).find("stopping on"), std::string::npos) << ReadFile(log);
    auto store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->Ids().empty());
}

TEST(RegServerProcess, SelfSignedModePrintsTheCaFileAndRefusesBadUse) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-selfsigned");
    const std::string out = dir + "/stdout";
    const std::string cmd = std::string(VANTORO_REGSERVER_PROGRAM) +
                            " --listen 127.0.0.1:0 --udp-listen 127.0.0.1:0 --admin-socket " + dir +
                            "/admin.sock --port-file " + dir + "/port --db " + dir +
                            "/r.db --self-signed " + dir + "/ca --name localhost > " + out +
                            " 2>&1 & echo $! > " + dir + "/pid";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const int port = WaitForPort(dir + "/port");
    std::ifstream pidIn(dir + "/pid");
    pid_t pid = 0;
    pidIn >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(port, 0);
    EXPECT_NE(ReadFile(out).find("CA file clients must trust: " + dir + "/ca/ca.pem"),
              std::string::npos)
        << ReadFile(out);
    ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1);
    EXPECT_EQ(Post(port, "RID=nobody"), "Success");
    ::kill(pid, SIGTERM);

    // Without any certificate, or with both kinds, it refuses to start.
    const std::string prog = VANTORO_REGSERVER_PROGRAM;
    EXPECT_NE(
        std::system((prog + " --listen 127.0.0.1:0 --db " + dir + "/x.db 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((prog + " --listen 127.0.0.1:0 --self-signed " + dir +
                           "/y --name localhost --cert a --key b --db " + dir + "/x.db 2>/dev/null")
                              .c_str()),
              0);
}

}  // namespace
}  // namespace vantoro::regserver
