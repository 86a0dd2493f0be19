// vantoro-regserver as its own process: what was answered "Success" survives a kill -9,
// SIGTERM stops it cleanly, SIGHUP reopens its log; its command line, its start-up
// errors, the privileges it keeps and the file modes it accepts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registration/registration.h"
#include "regserver/store/registration_store.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certs.h"

// Declared here so that ServerProcess can hand the test's own environment to posix_spawn when no
// other environment is given.
extern char** environ;

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, so the
// tests use the result both as "nothing written yet" and as the context printed when an assertion
// fails.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The unprivileged user a server started as root drops to.
constexpr const char* kUser = "nobody";

// As root the server must be told whom to become, and that user must reach `dir`; the
// test key must be the owner's alone, as the server demands.
std::vector<std::string> Prepare(const std::string& dir, const std::string& key = {}) {
    // The key's mode is tightened for every user, not only root, because the server refuses a key
    // that group or others can read.
    if (!key.empty()) {
        ::chmod(key.c_str(), 0600);
    }
    // Not root: the server needs no user to switch to, so the empty result adds nothing when
    // passed to Concat.
    if (::geteuid() != 0) {
        return {};
    }
    // If the user is unknown, no chown is done but "--user" is still returned, and the server
    // reports the unknown user itself.
    const passwd* pw = ::getpwnam(kUser);
    if (pw) {
        (void)::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
    }
    // Returned as two elements, so callers that only need the user name take element 1.
    return {"--user", kUser};
}

// `a` is taken by value, so the caller's vector is left as it was and the joined copy is returned.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A server of its own in `dir` on ports the system picks: `db`, `log`, the port file
// dir/port and the admin socket dir/run/admin.sock (and, as root, whom to become).
std::vector<std::string> ServerArgs(const std::string& dir, const vantoro::test::TestCerts& certs,
                                    const std::string& db, const std::string& log) {
    // Port 0 on both listeners lets the kernel choose free ports; the server writes the chosen
    // port to dir/port, which WaitForPort polls. Prepare runs as an argument here, so the key's
    // mode is set before any server is spawned.
    return Concat({"--listen", "127.0.0.1:0", "--cert", certs.server.cert, "--key",
                   certs.server.key, "--db", db, "--log", log, "--port-file", dir + "/port",
                   "--udp-listen", "127.0.0.1:0", "--admin-socket", dir + "/run/admin.sock"},
                  Prepare(dir, certs.server.key));
}

// The server program as a child; killed (SIGKILL) when the object goes, if still running.
class ServerProcess {
  public:
    // `errFile`: where its stderr goes (appended), when not empty; `env`: the environment.
    explicit ServerProcess(std::vector<std::string> args, const std::string& errFile = {},
                           char** env = environ) {
        // The program path becomes argv[0]; posix_spawn also uses it as the file to run, since it
        // does not search PATH.
        args.insert(args.begin(), VANTORO_REGSERVER_PROGRAM);
        // The pointers refer into the strings of `args`, which stays alive until posix_spawn has
        // returned.
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        // posix_spawn needs argv to end with a null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!errFile.empty()) {
            // Descriptor 2 is reopened only in the child, so the test's own stderr stays as it
            // was. O_APPEND lets several children write to one file, and 0600 applies only when
            // the file is created.
            posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        // When the spawn fails, pid_ stays -1: Running() is then false and the destructor kills
        // nothing.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env) != 0) {
            pid_ = -1;
        }
        // The file actions are used only during the spawn, so they can be released straight after
        // it.
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() {
        // Wait, ExitWithin and Signal all reset pid_ to -1 once the child is reaped, so a child
        // that has already been reaped is not signalled again.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Reaping the killed child means it does not linger as a zombie after the object is
            // gone.
            Wait();
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // True from a successful spawn until one of the waiting methods reaps the child. A child that
    // exited on its own but has not been waited for still counts as running.
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The exit status once it ended by itself within `limit`; -1 while still running.
    int ExitWithin(std::chrono::milliseconds limit) {
        // Polls waitpid with WNOHANG every 20 ms until the deadline. A normal exit returns its
        // code; a death by signal returns 128 plus the signal number, as shells do (SIGKILL, 9,
        // gives 137). On timeout pid_ is kept, so the destructor still kills the child.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // Blocks until the child has ended and returns the raw wait status, not a decoded code.
    // Comparing the result with 0 therefore means "exited normally with status 0"; other cases
    // need WIFEXITED or WIFSIGNALED.
    int Signal(int sig) {
        ::kill(pid_, sig);
        return Wait();
    }

  private:
    // A blocking wait. pid_ is cleared even if waitpid fails, so the object never waits on the
    // same child twice.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // -1 means no child to signal or wait for, whether the spawn failed or the child was reaped.
    pid_t pid_ = -1;
};

// The port the server wrote once listening, 0 when it never did.
int WaitForPort(const std::string& portFile) {
    // 200 tries, 50 ms apart, give about 10 s. A file that is missing, empty, half written or
    // holds no positive number counts as not yet written and is read again.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(portFile);
        int port = 0;
        // Only the first number is read. Files that also hold a UDP port are read with
        // WaitForPorts instead.
        if (in >> port && port > 0) {
            return port;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// The host in the URL is "localhost", while the server listens on 127.0.0.1. The client checks the
// server against the CA file named by SSL_CERT_FILE.
std::string Post(int port, const std::string& body) {
    // The URL is ASCII, so widening each byte into a char16_t gives the same text.
    const std::string url = "https://localhost:" + std::to_string(port) + "/wowinfo.php";
    const ExchangeResult r = SystemTransport().Exchange(
        std::u16string(url.begin(), url.end()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    // A completed exchange returns the reply body. Any other outcome returns "(failed: reason)",
    // which never equals an expected answer, so the assertion fails and prints the reason.
    return r.status == ExchangeResult::Status::Completed ? std::string(r.text.begin(), r.text.end())
                                                         : "(failed: " + r.error + ")";
}

// A fresh folder for one server, with certificates the client trusts from now on.
struct ServerFolder {
    // A new temporary directory for each call, so servers started by different tests share no
    // files.
    std::string dir;
    std::string db;
    std::string log;
    // The test certificates; when creation fails this stays empty and the caller's `error` holds
    // the reason.
    std::optional<vantoro::test::TestCerts> certs;  // empty (and `error` filled) on failure
};

// Setting SSL_CERT_FILE with overwrite changes the whole test process: every later Post trusts
// this folder's CA until another test sets the variable again.
ServerFolder MakeServerFolder(const char* name, std::string& error) {
    ServerFolder f;
    f.dir = vantoro::test::MakeTempDir(name);
    f.db = f.dir + "/reg.db";
    f.log = f.dir + "/server.log";
    f.certs = vantoro::test::MakeTestCerts(f.dir + "/certs", &error);
    if (f.certs) {
        ::setenv("SSL_CERT_FILE", f.certs->caCert.c_str(), 1);
    }
    return f;
}

// The first server confirms one registration and is killed without warning; the store is then read
// directly, and a second server must both reject a reuse of the identifier and accept its
// withdrawal.
TEST(RegServerProcess, AnsweredRegistrationsSurviveAKillAndTermStopsCleanly) {
    std::string error;
    const ServerFolder f = MakeServerFolder("regserver-process", error);
    ASSERT_TRUE(f.certs) << error;
    const std::string& dir = f.dir;
    const std::string& db = f.db;
    const std::string& log = f.log;
    const std::vector<std::string> args = ServerArgs(dir, *f.certs, db, log);
    // The second request later reuses this identifier with a different KAP, so the server can only
    // answer "IDExist" if it kept this first one.
    const std::string body = "ID=durable&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M";
    {
        // The inner scope ends this server before the database is opened directly.
        ServerProcess first(args);
        ASSERT_TRUE(first.Running());
        const int port = WaitForPort(dir + "/port");
        ASSERT_NE(port, 0) << ReadFile(log);
        ASSERT_EQ(Post(port, body), "Success");
        // With SIGKILL the status must show death by signal; a normal exit would mean the kill
        // came too late.
        const int status = first.Signal(SIGKILL);  // no chance to tidy up
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    {
        // No server is running now, so the store shows only what the killed server had already
        // written to the file.
        auto store = RegistrationStore::Open(db, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->Ids(), std::vector<std::string>{"durable"});
    }
    // Without this removal, WaitForPort would read the dead server's port at once and the posts
    // would go nowhere.
    std::remove((dir + "/port").c_str());
    ServerProcess second(args);
    const int port = WaitForPort(dir + "/port");
    ASSERT_NE(port, 0) << ReadFile(log);
    // Known after the kill: other patterns for its identifier meet "IDExist".
    EXPECT_EQ(Post(port, "ID=durable&KAP=Pa1Sb2Dc3Fd4Ge5H&WKP=Wd4Hs8Jf1Gb6Nc0M"), "IDExist");
    // The withdrawal removes the entry, so the store must be empty once this server has stopped.
    EXPECT_EQ(Post(port, "RID=durable"), "Success");
    // SIGTERM must end the server through its own shutdown: a normal exit with status 0 and a
    // "stopping on" line in the log.
    const int status = second.Signal(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFile(log).find("stopping on"), std::string::npos) << ReadFile(log);
    // Opened only after Signal has reaped the server, so the withdrawal must already be on disk.
    auto store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->Ids().empty());
}

// Stopped in the middle of a load, by SIGKILL or by SIGTERM: every registration answered
// "Success" before the stop is in the database afterwards, whatever commit it was in.
TEST(RegServerProcess, EveryAnsweredRegistrationSurvivesAStopUnderLoad) {
    // Both stops run the same load, and each round gets its own folder and server, so the rounds
    // share nothing.
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        std::string error;
        const ServerFolder f = MakeServerFolder("regserver-stop-under-load", error);
        ASSERT_TRUE(f.certs) << error;
        ServerProcess server(ServerArgs(f.dir, *f.certs, f.db, f.log));
        ASSERT_TRUE(server.Running());
        const int port = WaitForPort(f.dir + "/port");
        ASSERT_NE(port, 0) << ReadFile(f.log);

        // Six clients each send up to 400 posts, 2400 in all. The upper check below relies on the
        // stop cutting this short.
        constexpr int kClients = 6;
        constexpr int kEach = 400;  // more than a client gets through before the stop
        std::mutex mutex;
        // Holds only identifiers that were answered "Success". The mutex guards it, while the
        // atomic count lets the main thread poll without taking the lock.
        std::vector<std::string> answered;
        std::atomic<int> answeredCount{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // `c` is captured by value so each thread keeps its own number. Everything else is
            // captured by reference, which holds because every thread is joined before the loop's
            // locals end.
            clients.emplace_back([&, c] {
                // The 60 s limit stops a client from sending forever if the server hangs without
                // dying.
                const auto end = std::chrono::steady_clock::now() + 60s;
                for (int i = 0; i < kEach && std::chrono::steady_clock::now() < end; ++i) {
                    // Identifiers differ by client and sequence number, so no registration
                    // collides with another and each answer belongs to one identifier.
                    const std::string id = "load-" + std::to_string(c) + "-" + std::to_string(i);
                    const std::string text =
                        Post(port, "ID=" + id + "&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M");
                    // The identifier is recorded only after a "Success" reply, so `answered` never
                    // holds a request whose reply was lost in the stop.
                    if (text != "Success") {
                        return;  // the server is gone (or going): nothing more is sent
                    }
                    const std::lock_guard lock(mutex);
                    answered.push_back(id);
                    ++answeredCount;
                }
            });
        }
        // Stop it once some have been answered, while the clients keep sending.
        for (int spin = 0; spin < 3000 && answeredCount.load() < 3 * kClients; ++spin) {
            std::this_thread::sleep_for(10ms);
        }
        // Signal blocks until the server has ended. Clients that are still sending then fail their
        // posts and return, which lets the joins below finish.
        const int status = server.Signal(sig);
        for (std::thread& t : clients) {
            t.join();
        }
        if (sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(f.log);
        }
        // At least 18 answers show that the loop above really waited for the load before stopping
        // the server.
        ASSERT_GE(answered.size(), static_cast<std::size_t>(3 * kClients));
        // Fewer than 2400 answers show that posts were still outstanding when the server stopped.
        EXPECT_LT(answered.size(), static_cast<std::size_t>(kClients * kEach))
            << "the stop came after the load, not during it";
        auto store = RegistrationStore::Open(f.db, error);
        ASSERT_TRUE(store) << error;
        const std::vector<std::string> kept = store->Ids();
        // A set, so that each answered identifier is looked up rather than searched for in a
        // vector.
        const std::set<std::string> stored(kept.begin(), kept.end());
        for (const std::string& id : answered) {
            EXPECT_TRUE(stored.contains(id)) << id << " was answered but is not stored";
        }
    }
}

// The server is started through the shell in the background so its stdout goes to a file; the
// shell's $! writes the server's pid to dir/pid for the SIGTERM at the end.
TEST(RegServerProcess, SelfSignedModePrintsTheCaFileAndRefusesBadUse) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-selfsigned");
    const std::string out = dir + "/stdout";
    // Prepare is called here only as root, where it returns the two-element "--user NAME" list, so
    // element 1 exists.
    const std::string user = ::geteuid() == 0 ? " --user " + Prepare(dir)[1] : "";
    const std::string cmd = std::string(VANTORO_REGSERVER_PROGRAM) + user +
                            " --listen 127.0.0.1:0 --udp-listen 127.0.0.1:0 --admin-socket " + dir +
                            "/run/admin.sock --port-file " + dir + "/port --db " + dir +
                            "/r.db --self-signed " + dir + "/ca --name localhost > " + out +
                            " 2>&1 & echo $! > " + dir + "/pid";
    // The shell returns 0 once it has started the server in the background; the server's own
    // start-up is checked through the port file.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const int port = WaitForPort(dir + "/port");
    std::ifstream pidIn(dir + "/pid");
    pid_t pid = 0;
    pidIn >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(port, 0);
    // The server must print where it put the CA file clients need to trust.
    EXPECT_NE(ReadFile(out).find("CA file clients must trust: " + dir + "/ca/ca.pem"),
              std::string::npos)
        << ReadFile(out);
    ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1);
    // Trusting only the generated CA proves the listener uses the self-signed certificate;
    // withdrawing an identifier never registered still answers "Success".
    EXPECT_EQ(Post(port, "RID=nobody"), "Success");
    ::kill(pid, SIGTERM);

    // Without any certificate, or with both kinds, it refuses to start.
    const std::string prog = VANTORO_REGSERVER_PROGRAM;
    // No certificate option at all must give a non-zero exit.
    EXPECT_NE(
        std::system((prog + " --listen 127.0.0.1:0 --db " + dir + "/x.db 2>/dev/null").c_str()), 0);
    // Self-signed and explicit cert/key given together must also give a non-zero exit.
    EXPECT_NE(std::system((prog + " --listen 127.0.0.1:0 --self-signed " + dir +
                           "/y --name localhost --cert a --key b --db " + dir + "/x.db 2>/dev/null")
                              .c_str()),
              0);
}

// The program's output and exit status for a command line that ends by itself.
struct RunResult {
    // -1 when the program did not exit normally, for example when it died of a signal.
    int status = -1;
    std::string out;
};

// `prefix`: a command the program runs under (e.g. to change its user).
RunResult RunProgram(const std::string& args, const std::string& dir,
                     const std::string& prefix = {}) {
    // Each run overwrites this file (">"), so `out` holds only the output of this run.
    const std::string out = dir + "/run-out";
    // stdin comes from /dev/null so a command that reads input does not wait; stdout and stderr
    // are merged into one file, in the order they were written.
    const int raw = std::system(
        (prefix + VANTORO_REGSERVER_PROGRAM + " " + args + " >" + out + " 2>&1 </dev/null")
            .c_str());
    // system() returns a wait status; only a normal exit gives a real code, anything else gives
    // -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out)};
}

TEST(RegServerProcess, VersionHelpAndUsageErrors) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-usage");
    const RunResult version = RunProgram("--version", dir);
    EXPECT_EQ(version.status, 0);
    // The version output must be exactly this one line; VANTORO_VERSION_TEXT is joined to the
    // literal at compile time.
    EXPECT_EQ(version.out, "vantoro-regserver " VANTORO_VERSION_TEXT "\n");
    const RunResult help = RunProgram("--help", dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("serve"), std::string::npos) << help.out;
    const RunResult serveHelp = RunProgram("serve --help", dir);
    EXPECT_EQ(serveHelp.status, 0);
    EXPECT_NE(serveHelp.out.find("--listen"), std::string::npos) << serveHelp.out;

    // Each row is a bad command line that must exit with status 2 and print the given text
    // somewhere in its output.
    const struct {
        std::string args;
        std::string message;
    } table[] = {
        {"--no-such-option", "--no-such-option"},
        {"--threads 0 --self-signed " + dir + "/x --name localhost", "--threads"},
        {"--threads=many --self-signed " + dir + "/x --name localhost", "--threads"},
        {"--listen 127.0.0.1 --self-signed " + dir + "/x --name localhost",
         "--listen wants HOST:PORT, not 127.0.0.1"},
        {"--listen=127.0.0.1:70000 --self-signed " + dir + "/x --name localhost",
         "--listen wants HOST:PORT"},
        {"--listen 127.0.0.1:0", "give --cert and --key, or --self-signed DIR with --name"},
        {"--self-signed " + dir + "/x --name localhost --cert a --key b",
         "--self-signed and --cert/--key exclude each other"},
        {"no-such-command", "no-such-command"},
        {"serve --db", "--db"},
    };
    // Every row runs in the same folder; the output file is overwritten each time, so each check
    // sees only its own run.
    for (const auto& row : table) {
        const RunResult r = RunProgram(row.args, dir);
        EXPECT_EQ(r.status, 2) << row.args << "\n" << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << row.args << "\n" << r.out;
    }
}

// The start-up line says who can log in to the console and names the command that adds an
// operator to this server's database, before and after there is one.
TEST(RegServerProcess, TheStartUpLineSaysWhoCanLogInToTheConsole) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-operators");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::string db = dir + "/reg.db";
    const std::string log = dir + "/server.log";
    const std::vector<std::string> args = ServerArgs(dir, *certs, db, log);
    // The path after --db must be this server's own database, so the hint names the command for
    // this exact server.
    const std::string add = "add one with: vantoro-regserver operator add NAME --db " + db;
    {
        ServerProcess server(args);
        ASSERT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(log);
        // A raw status of 0 means the server exited normally with code 0 after SIGTERM.
        EXPECT_EQ(server.Signal(SIGTERM), 0);
    }
    std::string said = ReadFile(log);
    EXPECT_NE(said.find("web console: no operator yet; " + add), std::string::npos) << said;
    EXPECT_EQ(said.find("no password yet"), std::string::npos) << said;
    EXPECT_EQ(said.find("passwd"), std::string::npos) << said;

    // One operator, as the README makes the first: its password on standard input.
    const std::string password = dir + "/password";
    // The password is followed by a newline, as a typed line would be, and the add command reads
    // it from standard input.
    std::ofstream(password) << "a-long-enough-password\n";
    const int added =
        std::system((std::string(VANTORO_REGSERVER_PROGRAM) + " operator add alice --db " + db +
                     " <" + password + " >" + dir + "/add-out 2>&1")
                        .c_str());
    // The operator has to be stored before the second start, or that start would still report no
    // operator.
    ASSERT_TRUE(WIFEXITED(added) && WEXITSTATUS(added) == 0) << ReadFile(dir + "/add-out");
    // The stale port file and the old log are removed, so the wait and the text below come only
    // from the second start.
    std::remove((dir + "/port").c_str());
    std::remove(log.c_str());
    {
        ServerProcess server(args);
        ASSERT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(log);
        EXPECT_EQ(server.Signal(SIGTERM), 0);
    }
    said = ReadFile(log);
    EXPECT_NE(said.find("web console: 1 operator can log in; add another with: "
                        "vantoro-regserver operator add NAME --db " +
                        db),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("no operator yet"), std::string::npos) << said;
}

// Each failing start must exit with status 1 and print exactly one line giving the system's
// reason; no permission hint may appear.
TEST(RegServerProcess, StartUpErrorsCarryTheSystemsReason) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-errors");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    // As root the server needs a user to switch to, so the rows that expect other errors also pass
    // --user.
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    const std::string userArg = user.empty() ? "" : " --user " + user[1];
    const std::string tls = " --cert " + certs->server.cert + " --key " + certs->server.key;
    // A port another socket holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // A TCP socket held open by the test for the whole table, so its port stays taken.
    ASSERT_GE(holder, 0);
    // Binding to port 0 on loopback lets the kernel pick a free port; getsockname then reads which
    // one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening on it makes the port taken for TCP, so the server's own bind must fail with
    // "Address already in use".
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes back in network byte order, so ntohs is needed before it is printed.
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // The last row gives an unknown --user instead of the prepared one, so the failure comes from
    // the user lookup.
    const struct {
        std::string args;
        std::string message;
    } table[] = {
        {"--listen " + taken + tls + " --db " + dir + "/a.db" + userArg,
         "vantoro-regserver: cannot listen on " + taken + ": Address already in use\n"},
        {"--listen 127.0.0.1:0 --cert " + dir + "/none.pem --key " + certs->server.key + " --db " +
             dir + "/a.db" + userArg,
         "vantoro-regserver: cannot load the certificate " + dir +
             "/none.pem: No such file or directory\n"},
        {"--listen 127.0.0.1:0 --cert " + certs->server.cert + " --key " + dir + "/none.key --db " +
             dir + "/a.db" + userArg,
         "vantoro-regserver: cannot load the key " + dir +
             "/none.key: No such file or directory\n"},
        {"--listen 127.0.0.1:0" + tls + " --log " + dir + "/no/such/dir/log --db " + dir + "/a.db" +
             userArg,
         "vantoro-regserver: cannot open the log " + dir +
             "/no/such/dir/log: No such file or directory\n"},
        {"--listen 127.0.0.1:0" + tls + " --db " + dir + "/a.db --user no-such-user-here",
         "vantoro-regserver: --user no-such-user-here: no such user\n"},
    };
    // The output must equal the single expected line, so any other output makes the row fail.
    for (const auto& row : table) {
        const RunResult r = RunProgram(row.args, dir);
        EXPECT_EQ(r.status, 1) << row.args << "\n" << r.out;
        EXPECT_EQ(r.out, row.message) << row.args;
        // None of these failures is about permissions, so the output must not carry the hint that
        // mentions root.
        EXPECT_EQ(r.out.find("root"), std::string::npos) << "a hint not about permissions";
    }
    ::close(holder);
}

// Root's supplementary groups for as long as it lives (processes started meanwhile
// inherit them), the test's own restored after.
class SupplementaryGroups {
  public:
    // getgroups(0, nullptr) returns how many groups there are, and the second call fills the
    // buffer. If the counts differ, saved_ is emptied, so the destructor sets an empty list.
    // setgroups works only with privilege; Set() reports whether it did.
    explicit SupplementaryGroups(const std::vector<gid_t>& groups) {
        const int n = ::getgroups(0, nullptr);
        saved_.resize(static_cast<std::size_t>(std::max(n, 0)));
        if (n > 0 && ::getgroups(n, saved_.data()) != n) {
            saved_.clear();
        }
        set_ = ::setgroups(groups.size(), groups.data()) == 0;
    }
    // Restores the groups saved at construction. A child spawned in the meantime has already
    // inherited the temporary ones and keeps them.
    ~SupplementaryGroups() { ::setgroups(saved_.size(), saved_.data()); }
    SupplementaryGroups(const SupplementaryGroups&) = delete;
    SupplementaryGroups& operator=(const SupplementaryGroups&) = delete;
    bool Set() const { return set_; }

  private:
    // The test process's supplementary groups before the change.
    std::vector<gid_t> saved_;
    // Whether setgroups accepted the new list.
    bool set_ = false;
};

// The numbers on the "Groups:" line of /proc/PID/status.
std::set<gid_t> GroupsOf(const std::string& status) {
    std::set<gid_t> out;
    const std::size_t at = status.find("\nGroups:");
    if (at == std::string::npos) {
        return out;
    }
    // 8 is the length of "\nGroups:". The substring runs to the end of that line and its tab- and
    // space-separated numbers are read one by one, so "\nGroups:\t4 24\n" gives {4, 24}.
    std::istringstream line(status.substr(at + 8, status.find('\n', at + 1) - at - 8));
    gid_t g = 0;
    while (line >> g) {
        out.insert(g);
    }
    return out;
}

// Run only as root: the server must refuse to stay root, and once it has dropped to the service
// user it may keep no root group, uid, gid or capability, and may create only private files.
TEST(RegServerProcess, RootIsDroppedAfterBindingAndFilesArePrivate) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::string dir = vantoro::test::MakeTempDir("regserver-privileges");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    // The server has to create both missing directories itself, and they are checked below.
    const std::string db = dir + "/state/sub/reg.db";  // its directories do not exist yet
    // No --user yet: the first start checks that root without one is refused.
    const std::vector<std::string> base = {
        "--listen",        "127.0.0.1:0", "--cert", certs->server.cert, "--key",
        certs->server.key, "--db",        db,       "--port-file",      dir + "/port"};
    // As root without a user to become: refused.
    {
        // The refusal must be an exit with status 1 within 10 s, with the reason on stderr.
        ServerProcess refused(base, dir + "/refused.err");
        EXPECT_EQ(refused.ExitWithin(10s), 1);
        EXPECT_NE(ReadFile(dir + "/refused.err").find("refusing to run as root"),
                  std::string::npos);
    }
    // Started with root's supplementary groups (adm and cdrom): none of them may survive
    // the drop, only the user's own.
    const std::set<gid_t> rootGroups = {4, 24};
    // Held in an optional so the server is spawned inside the groups' scope but keeps running
    // after the test's own groups are restored.
    std::optional<ServerProcess> started;
    {
        // The child inherits these groups at spawn; the destructor at the end of this scope
        // restores only the test process's groups.
        const SupplementaryGroups groups({rootGroups.begin(), rootGroups.end()});
        ASSERT_TRUE(groups.Set());
        // Checks that the test process really holds exactly these groups, so the server cannot
        // pass just by never having had them.
        ASSERT_EQ(GroupsOf(ReadFile("/proc/self/status")), rootGroups);
        started.emplace(Concat(base, user), dir + "/server.err");
    }
    ServerProcess& server = *started;
    const int port = WaitForPort(dir + "/port");
    ASSERT_NE(port, 0) << ReadFile(dir + "/server.err");
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    int count = 0;
    ::getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &count);
    std::vector<gid_t> own(static_cast<std::size_t>(count));
    ASSERT_NE(::getgrouplist(pw->pw_name, pw->pw_gid, own.data(), &count), -1);
    const std::set<gid_t> serverGroups =
        GroupsOf(ReadFile("/proc/" + std::to_string(server.Pid()) + "/status"));
    // The server's groups must be exactly the user's own list from the group database.
    EXPECT_EQ(serverGroups, std::set<gid_t>(own.begin(), own.end()));
    for (const gid_t g : rootGroups) {
        EXPECT_EQ(serverGroups.count(g), 0u) << "group " << g << " kept";
    }
    const std::string status = ReadFile("/proc/" + std::to_string(server.Pid()) + "/status");
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    // Real, effective, saved and filesystem ids must all be the user's, so no id is left that
    // could return to root.
    EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"),
              std::string::npos)
        << status;
    // Effective and permitted capability sets must both be empty.
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapPrm:\t0000000000000000\n"), std::string::npos) << status;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    // A write makes the database create its -wal journal, which the checks below also cover.
    EXPECT_EQ(Post(port, "ID=private&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M"), "Success");

    // The database, its journal and the directories made for it are the user's alone.
    for (const std::string& path : {dir + "/state", dir + "/state/sub", db, db + "-wal"}) {
        // Each path, including the journal created by the write above, must be owned by the user
        // and have no group or other permission bits (mode & 077 is 0).
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, pw->pw_uid) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << path << " mode " << std::oct << st.st_mode;
    }
}

// Each row gives one file a mode that others could read; the server must exit with status 1 and
// name that file and mode.
TEST(RegServerProcess, SecretsOthersCanReadAreRefused) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-modes");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    const std::string userArg = user.empty() ? "" : " --user " + user[1];
    const std::string db = dir + "/reg.db";
    const std::string args = "--listen 127.0.0.1:0 --cert " + certs->server.cert + " --key " +
                             certs->server.key + " --db " + db + userArg;
    const struct {
        std::string path;
        mode_t mode;
    } table[] = {
        {certs->server.key, 0644},
        {certs->server.key, 0640},
        {certs->server.key, 0604},
        {db, 0644},
        {db, 0660},
        {db + "-wal", 0644},
    };
    for (const auto& row : table) {
        ::close(::open(row.path.c_str(), O_WRONLY | O_CREAT, 0600));
        // As root, the database files are handed to the service user, so only their mode is wrong
        // and the refusal cannot be about their owner.
        if (::geteuid() == 0 && row.path.starts_with(db)) {
            const passwd* pw = ::getpwnam(kUser);
            ASSERT_NE(pw, nullptr);
            ASSERT_EQ(::chown(row.path.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        ASSERT_EQ(::chmod(row.path.c_str(), row.mode), 0);
        // The server must refuse before it serves, so the run ends by itself and its output can be
        // read.
        const RunResult r = RunProgram(args, dir);
        char mode[8];
        // Formats the mode the way the message shows it: 0644 becomes "0644" and 0604 becomes
        // "0604".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
        EXPECT_EQ(r.status, 1) << row.path;
        EXPECT_NE(
            r.out.find("permissions " + std::string(mode) + " for " + row.path + " are too open"),
            std::string::npos)
            << r.out;
        ::chmod(row.path.c_str(), 0600);
    }
    // The leftover empty database files are removed once the table is done.
    std::remove(db.c_str());
    std::remove((db + "-wal").c_str());
}

TEST(RegServerProcess, SighupReopensTheLogAndTheJournalGetsNoTimeStamps) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-hup");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::string log = dir + "/server.log";
    // `base` has no --log; the first half adds one, and the second half lets the server write to
    // stderr.
    const std::vector<std::string> base =
        Concat({"--listen=127.0.0.1:0", "--cert", certs->server.cert, "--key", certs->server.key,
                "--db", dir + "/reg.db", "--port-file", dir + "/port"},
               Prepare(dir, certs->server.key));
    {
        ServerProcess server(Concat(base, {"--log", log}));
        const int port = WaitForPort(dir + "/port");
        ASSERT_NE(port, 0) << ReadFile(log);
        // A withdrawal made before the rotation; its log line must end up only in the renamed
        // file.
        EXPECT_EQ(Post(port, "RID=before"), "Success");
        // What log rotation does: move the file away, then SIGHUP.
        ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
        ::kill(server.Pid(), SIGHUP);
        // Waits up to 100 × 20 ms, 2 s in all, for the reopened file at the old path to receive
        // its first line.
        for (int i = 0; i < 100 && ReadFile(log).empty(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        // Still running after 200 ms (-1) shows SIGHUP did not end the server.
        EXPECT_EQ(server.ExitWithin(200ms), -1) << "SIGHUP ended the server";
        EXPECT_EQ(Post(port, "RID=after"), "Success");
        const std::string rotated = ReadFile(log + ".1");
        const std::string fresh = ReadFile(log);
        EXPECT_NE(rotated.find("withdraw id=\"before\""), std::string::npos) << rotated;
        EXPECT_EQ(rotated.find("withdraw id=\"after\""), std::string::npos) << rotated;
        EXPECT_NE(fresh.find("log reopened on SIGHUP"), std::string::npos) << fresh;
        EXPECT_NE(fresh.find("withdraw id=\"after\""), std::string::npos) << fresh;
        // Lines in a plain file start with a time stamp, and the year begins with "20".
        EXPECT_TRUE(fresh.starts_with("20")) << "a file keeps its time stamps: " << fresh;
    }
    // stderr is the stream JOURNAL_STREAM names: the journal stamps the lines itself.
    const std::string err = dir + "/journal";
    ::close(::open(err.c_str(), O_WRONLY | O_CREAT, 0600));
    // The device and inode of this file form the value that JOURNAL_STREAM must match.
    struct stat st {};
    ASSERT_EQ(::stat(err.c_str(), &st), 0);
    // With a matching inode the server must treat stderr as the journal and leave lines unstamped.
    // With inode+1 the value names another file, so stderr counts as a plain stream and every line
    // is stamped.
    for (const bool matching : {true, false}) {
        ::truncate(err.c_str(), 0);
        // Removing the port file makes each round wait for its own server.
        std::remove((dir + "/port").c_str());
        std::string journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                              std::to_string(matching ? st.st_ino : st.st_ino + 1);
        std::string certFile = "SSL_CERT_FILE=" + certs->caCert;
        // The environment holds only these two variables, so nothing else from the test's
        // environment reaches the server.
        char* env[] = {journal.data(), certFile.data(), nullptr};
        // With no --log, the server writes to stderr, which is the file named in JOURNAL_STREAM.
        ServerProcess server(base, err, env);
        ASSERT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(err);
        const std::string out = ReadFile(err);
        // Every line, whatever the server says first: stamped for a plain stream only.
        std::istringstream lines(out);
        int count = 0;
        // Every line is checked, and the count makes sure there were lines to check.
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_EQ(line.starts_with("20"), !matching) << line;
        }
        EXPECT_GT(count, 0);
        EXPECT_NE(out.find("listening on https://127.0.0.1:"), std::string::npos) << out;
    }
}

// A symbolic link and a FIFO at the log path must each be refused with exit status 1, and the
// link's target must be left as it was.
TEST(RegServerProcess, ALinkAtTheLogPathIsRefusedAndNothingIsWrittenThroughIt) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-loglink");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::string target = dir + "/precious";
    { std::ofstream(target) << "keep me\n"; }
    ::chmod(target.c_str(), 0600);
    const std::string log = dir + "/server.log";
    // The link at the log path points to the file that must not change.
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    const std::string fifo = dir + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {log, fifo}) {
        SCOPED_TRACE(path);
        const std::string err = dir + "/stderr";
        std::remove(err.c_str());
        // No --port-file: the server is expected to exit before it serves.
        ServerProcess server(Concat({"--listen=127.0.0.1:0", "--cert", certs->server.cert, "--key",
                                     certs->server.key, "--db", dir + "/reg.db", "--log", path},
                                    Prepare(dir, certs->server.key)),
                             err);
        EXPECT_EQ(server.ExitWithin(10s), 1);
        EXPECT_NE(ReadFile(err).find("cannot open the log " + path), std::string::npos)
            << ReadFile(err);
    }
    // Neither refused start may have opened the file through the link.
    EXPECT_EQ(ReadFile(target), "keep me\n");
    // A character device is no planted file: /dev/null stays usable, and stays root's.
    const std::string err = dir + "/stderr";
    // /dev/null is a character device, not a regular file, and must be accepted as the log.
    ServerProcess quiet(
        Concat({"--listen=127.0.0.1:0", "--cert", certs->server.cert, "--key", certs->server.key,
                "--db", dir + "/reg.db", "--port-file", dir + "/port", "--log", "/dev/null"},
               Prepare(dir, certs->server.key)),
        err);
    EXPECT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(err);
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // The server must not have taken ownership of /dev/null when switching users.
    EXPECT_EQ(st.st_uid, 0u);
}

// The service user's own folder holds the log's folder, and the user made that a link to a
// folder of root's with a file of root's in it. Root, opening the log before the drop, must
// neither append to that file nor hand it over; nor does it hand over a file of root's that
// it opens where it may (the server did not make it).
TEST(RegServerProcess, NoLinkOnTheLogsWayIsFollowedAndNoFoundFileChangesOwner) {
    // Run only as root: a log path through links the service user controls must be refused, while
    // a root file named directly must be used and left root's.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the server as another user";
    }
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    const std::string dir = vantoro::test::MakeTempDir("regserver-logwalk");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    // Root's folder and file, as /var/log and a log of another program's.
    const std::string rootDir = dir + "/rootlogs";
    // Root's folder, 0755, so the service user cannot create files in it.
    ASSERT_EQ(::mkdir(rootDir.c_str(), 0755), 0);
    const std::string precious = rootDir + "/server.log";
    { std::ofstream(precious) << "root's own\n"; }
    // Root's file, mode 0600, whose content and owner are checked after each start.
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    // The service user's folder, and in it the link the user planted (owned by the user).
    const std::string svc = dir + "/svc";
    ASSERT_EQ(::mkdir(svc.c_str(), 0700), 0);
    // The service user's own folder, where that user could plant anything.
    ASSERT_EQ(::chown(svc.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const std::string planted = svc + "/logs";
    ASSERT_EQ(::symlink(rootDir.c_str(), planted.c_str()), 0);
    // lchown changes the link itself; chown would follow it to root's folder.
    ASSERT_EQ(::lchown(planted.c_str(), pw->pw_uid, pw->pw_gid), 0);
    // A link further up the path is refused alike.
    const std::string upper = dir + "/up";
    // Created by root, this link points into the service user's folder, so the path is refused for
    // the link itself, whoever owns it.
    ASSERT_EQ(::symlink(svc.c_str(), upper.c_str()), 0);

    // Each message must name the first link met on the way to the log.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {planted + "/server.log", planted + " is a symbolic link"},
        {upper + "/logs/server.log", upper + " is a symbolic link"},
    };
    for (const auto& [path, why] : refused) {
        SCOPED_TRACE(path);
        const std::string err = dir + "/stderr";
        std::remove(err.c_str());
        ServerProcess server(Concat({"--listen=127.0.0.1:0", "--cert", certs->server.cert, "--key",
                                     certs->server.key, "--db", dir + "/reg.db", "--log", path},
                                    user),
                             err);
        EXPECT_EQ(server.ExitWithin(10s), 1);
        EXPECT_NE(ReadFile(err).find("cannot open the log " + path + ": " + why), std::string::npos)
            << ReadFile(err);
    }
    // Neither refused start may have written to root's file or taken it over.
    EXPECT_EQ(ReadFile(precious), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // Named directly, root's file in root's folder is the log the operator chose: written
    // to, and still root's.
    ServerProcess server(
        Concat({"--listen=127.0.0.1:0", "--cert", certs->server.cert, "--key", certs->server.key,
                "--db", dir + "/reg.db", "--port-file", dir + "/port", "--log", precious},
               user));
    // Named directly, with no link on its path, the file is accepted and the server starts.
    ASSERT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(precious);
    const std::string text = ReadFile(precious);
    // rfind with position 0 matches only at the start, so the old content must still lead the
    // file: the server appended to it.
    EXPECT_EQ(text.rfind("root's own\n", 0), 0u) << text;
    EXPECT_NE(text.find("listening on https://"), std::string::npos) << text;
    ASSERT_EQ(::stat(precious.c_str(), &st), 0);
    // The file is still root's, and its mode is still 0600.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The README's layout: started as root, the log in a folder only root may write to (as
// /var/log). The file is the service user's, so SIGHUP can open it again after the drop.
TEST(RegServerProcess, AfterTheDropSighupReopensTheLogInARootFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the server as another user";
    }
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    const std::string dir = vantoro::test::MakeTempDir("regserver-logdrop");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    const std::string logDir = dir + "/log";
    // A folder only root may write to; the service user could not create a log in it.
    ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
    const std::string log = logDir + "/vantoro-regserver.log";
    ServerProcess server(
        Concat({"--listen=127.0.0.1:0", "--cert", certs->server.cert, "--key", certs->server.key,
                "--db", dir + "/reg.db", "--port-file", dir + "/port", "--log", log},
               user));
    const int port = WaitForPort(dir + "/port");
    ASSERT_NE(port, 0) << ReadFile(log);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The server created the log before dropping root and gave it to the service user with mode
    // 0600, so after the drop it can open the file again.
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Sends SIGHUP and polls up to 100 × 20 ms, 2 s in all, for the expected text, then returns
    // the file's content either way so the caller's check shows what was there.
    const auto hup = [&](const std::string& path, const std::string& expect) {
        ::kill(server.Pid(), SIGHUP);
        for (int i = 0; i < 100 && ReadFile(path).find(expect) == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return ReadFile(path);
    };
    // A plain SIGHUP: the same file, opened again as the service user.
    std::string text = hup(log, "log reopened on SIGHUP");
    EXPECT_NE(text.find("log reopened on SIGHUP"), std::string::npos) << text;
    // Reopening must succeed, so the message about keeping the old file must not appear.
    EXPECT_EQ(text.find("the old log file stays in use"), std::string::npos) << text;
    // Rotation as logrotate's "create 0600 USER" does it: rename, a fresh file, SIGHUP.
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    // The new file is given to the service user; after the drop the server could not open a
    // root-owned 0600 file.
    ASSERT_EQ(::chown(log.c_str(), pw->pw_uid, pw->pw_gid), 0);
    text = hup(log, "log reopened on SIGHUP");
    EXPECT_NE(text.find("log reopened on SIGHUP"), std::string::npos) << text;
    // The next withdrawal must go to the new file and not to the renamed one.
    EXPECT_EQ(Post(port, "RID=rotated"), "Success");
    EXPECT_NE(ReadFile(log).find("withdraw id=\"rotated\""), std::string::npos) << ReadFile(log);
    EXPECT_EQ(ReadFile(log + ".1").find("withdraw id=\"rotated\""), std::string::npos);
}

// Without any root uid the server needs no --user; a port it may not bind gets the
// system's reason and, for that permission error alone, the hint.
TEST(RegServerProcess, APermissionErrorGetsTheHint) {
    // Run only as root, so the test can start the server as the service user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the server as another user";
    }
    int firstFree = 0;
    // The lowest port an unprivileged user may bind; if 1 is already allowed, binding port 1
    // cannot fail here.
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> firstFree;
    if (firstFree <= 1) {
        GTEST_SKIP() << "every port is open to every user here";
    }
    const std::string dir = vantoro::test::MakeTempDir("regserver-hint");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    ::chmod(certs->server.key.c_str(), 0600);
    // The service user must be able to reach the folder, read the key and certificate, and create
    // the database.
    for (const std::string& path : {dir, dir + "/certs", certs->server.key, certs->server.cert}) {
        ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    }
    const std::string ids = std::to_string(pw->pw_uid);
    // setpriv starts the server with the user's real and effective ids and no supplementary
    // groups, so it has no root uid and needs no --user.
    const RunResult r = RunProgram(
        "--listen 127.0.0.1:1 --cert " + certs->server.cert + " --key " + certs->server.key +
            " --db " + dir + "/r.db",
        dir,
        "setpriv --reuid=" + ids + " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups ");
    EXPECT_EQ(r.status, 1) << r.out;
    // The message must carry the system's reason followed by the hint, because this error is a
    // permission error.
    EXPECT_EQ(r.out,
              "vantoro-regserver: cannot listen on 127.0.0.1:1: Permission denied (ports below "
              "1024 need root or CAP_NET_BIND_SERVICE)\n");
}

// Under a small open-file limit the connection cap shrinks to fit, and a crowd of idle
// connections is shed for an honest client rather than running the process out of
// descriptors.
TEST(RegServerProcess, TheConnectionCapFitsTheOpenFileLimit) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-nofile");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    const std::string log = dir + "/server.log";
    // prlimit sets both the soft and the hard open-file limit to 100 for the server only. The
    // shell runs it in the background and records its pid.
    const std::string cmd =
        "prlimit --nofile=100:100 " + std::string(VANTORO_REGSERVER_PROGRAM) +
        (user.empty() ? "" : " --user " + user[1]) + " --listen 127.0.0.1:0 --cert " +
        certs->server.cert + " --key " + certs->server.key + " --db " + dir + "/r.db --log " + log +
        " --port-file " + dir + "/port >/dev/null 2>&1 & echo $! > " + dir + "/pid";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const int port = WaitForPort(dir + "/port");
    pid_t pid = 0;
    std::ifstream(dir + "/pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_NE(port, 0) << ReadFile(log);
    // With a limit of 100 the log must report a cap of 50 connections.
    EXPECT_NE(ReadFile(log).find("at most 50 connections (open-file limit 100)"), std::string::npos)
        << ReadFile(log);
    // Twice as many idle connections as the process could hold.
    std::vector<int> idle;
    // 100 connections, twice the cap of 50, are opened and left idle. Each connect must succeed.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        idle.push_back(fd);
    }
    // Gives the server time to accept the crowd before the real request comes.
    std::this_thread::sleep_for(300ms);
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    // The request must still get through despite the idle connections.
    EXPECT_EQ(Post(port, "RID=honest"), "Success");
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("shed for a newer connection (too many open)"), std::string::npos) << text;
    // The server must have shed older connections instead of failing to accept new ones.
    EXPECT_EQ(text.find("accept failed"), std::string::npos) << text;
    for (const int fd : idle) {
        ::close(fd);
    }
    ::kill(pid, SIGTERM);
}

// The rate options themselves: one at once, then one a second (60 a minute).
TEST(RegServerProcess, TheRateOptionsLimitEachAddress) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-rate");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::vector<std::string> user = Prepare(dir, certs->server.key);
    // A burst of 1 and 60 a minute give one token in the bucket and one new token each second.
    ServerProcess server(
        Concat({"--listen", "127.0.0.1:0", "--cert", certs->server.cert, "--key", certs->server.key,
                "--db", dir + "/r.db", "--log", dir + "/server.log", "--port-file", dir + "/port",
                "--rate-burst", "1", "--rate", "60"},
               user));
    const int port = WaitForPort(dir + "/port");
    ASSERT_NE(port, 0) << ReadFile(dir + "/server.log");
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::string refused = "Refused: too many registrations from this address; try later";
    // The first request uses the only token.
    EXPECT_EQ(Post(port, "RID=rated"), "Success");
    // A third of the second later the bucket is still empty; a second after that it holds
    // one again.
    std::this_thread::sleep_for(330ms);
    // After 330 ms only about a third of a token has been added, so this request is refused.
    EXPECT_EQ(Post(port, "RID=rated"), refused);
    std::this_thread::sleep_for(1000ms);
    // 1330 ms after the first request, a whole token is available again.
    EXPECT_EQ(Post(port, "RID=rated"), "Success");
    // Sent at once after the previous request, so the bucket is empty again and this one is
    // refused.
    EXPECT_EQ(Post(port, "RID=rated"), refused);
}

// Timed wakes through the real commands: a schedule survives a restart, and a run that fell
// while the server was down is reported as missed at the next start, not sent.
TEST(RegServerProcess, SchedulesSurviveARestartAndRunsMissedWhileDownAreReported) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-schedule");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    const std::string db = dir + "/reg.db";
    const std::string log = dir + "/server.log";
    // The same admin socket as in ServerArgs, so each command below talks to the running server.
    const std::string socket = " --admin-socket " + dir + "/run/admin.sock";
    const std::vector<std::string> args = ServerArgs(dir, *certs, db, log);
    {
        ServerProcess first(args);
        ASSERT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(log);
        // An unknown zone must be a usage error (status 2) that names the zone.
        const RunResult bad = RunProgram(
            "schedule add desk-1 --days weekdays --at 07:30 --zone Mars/Olympus" + socket, dir);
        EXPECT_EQ(bad.status, 2) << "a usage error";
        EXPECT_NE(bad.out.find("unknown time zone \"Mars/Olympus\""), std::string::npos) << bad.out;
        const RunResult added =
            RunProgram("schedule add desk-1 --days daily --at 07:30 --zone UTC" + socket, dir);
        ASSERT_EQ(added.status, 0) << added.out;
        // "daily" is expanded to all seven days, and the first schedule gets number 1.
        EXPECT_TRUE(added.out.starts_with(
            "schedule 1: mon,tue,wed,thu,fri,sat,sun at 07:30 UTC; next run "))
            << added.out;
        EXPECT_EQ(first.Signal(SIGTERM), 0);
    }
    {
        // As though the server had been down for two days: two daily runs fell meanwhile.
        sqlite3* raw = nullptr;
        // Opened while no server runs, so the change cannot conflict with a running server.
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
        // 172800 is 2 × 86400 seconds, which moves the handled mark back two days, so two daily
        // runs fall into the gap.
        ASSERT_EQ(
            sqlite3_exec(raw, "UPDATE wake_schedules SET handled_until = handled_until - 172800",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        // Exactly one row must change: the single schedule added above.
        ASSERT_EQ(sqlite3_changes(raw), 1);
    }
    std::remove((dir + "/port").c_str());
    ServerProcess second(args);
    ASSERT_NE(WaitForPort(dir + "/port"), 0) << ReadFile(log);
    // The missed runs must be reported as one "missed" record that says one more was also missed.
    const RunResult history = RunProgram("list --history desk-1" + socket, dir);
    ASSERT_EQ(history.status, 0) << history.out;
    EXPECT_NE(history.out.find("schedule 1"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("missed: due "), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("and 1 more while the server was not running"), std::string::npos)
        << history.out;
    // One record (under the heading), with no datagram: nothing went out late.
    EXPECT_EQ(std::count(history.out.begin(), history.out.end(), '\n'), 2) << history.out;
    EXPECT_NE(history.out.find("  none  "), std::string::npos) << history.out;
    const RunResult listed = RunProgram("schedule list desk-1" + socket, dir);
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("desk-1   mon,tue,wed,thu,fri,sat,sun  07:30  UTC"),
              std::string::npos)
        << listed.out;
    // The exact reply confirms which schedule was removed.
    EXPECT_EQ(RunProgram("schedule remove 1" + socket, dir).out, "schedule 1 removed\n");
    const RunResult again = RunProgram("schedule remove 1" + socket, dir);
    // Removing it a second time must fail with status 1 and say there is no such schedule.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("no schedule 1"), std::string::npos) << again.out;
    // With the schedule gone, the full list must not mention the machine.
    EXPECT_EQ(RunProgram("schedule list" + socket, dir).out.find("desk-1"), std::string::npos);
}

// The changes of reachability kept for `id` in the server's database, oldest first, as
// "silent,reachable,...".
std::string ReachStates(const std::string& db, const std::string& id) {
    // Read-only, so this reader cannot change the server's database. When the open fails, the
    // handle is still closed and a marker is returned, which the caller's comparison shows.
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return "(cannot open)";
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
    // The running server may hold a lock briefly, so a busy database is retried for up to 2 s
    // instead of failing at once.
    sqlite3_busy_timeout(raw, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw,
                           "SELECT state FROM reach_history WHERE machine = ?1 ORDER BY at, number",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return std::string("(") + sqlite3_errmsg(raw) + ")";
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(stmt, sqlite3_finalize);
    // The identifier is bound as a blob; SQLITE_TRANSIENT makes SQLite copy the bytes.
    sqlite3_bind_blob(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    std::string states;
    // The states are joined with commas in query order, so "silent" then "reachable" gives
    // "silent,reachable"; no rows give an empty string.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        states += (states.empty() ? "" : ",") +
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    return states;
}

// A controller's socket: every keep-alive from the same endpoint.
class Controller {
  public:
    // One UDP socket for the object's lifetime, so every datagram leaves from the same local port.
    Controller() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Controller() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    // Errors from sendto are ignored; a lost datagram shows up only in the states the caller
    // reads.
    void Send(int port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

  private:
    int fd_;
};

// Reachability changes must be in the database while the server runs, survive a SIGKILL, and be
// followed by "gone" once the entry is withdrawn and the server stopped with SIGTERM.
TEST(RegServerProcess, ReachabilityChangesAreWrittenAtOnceAndOutliveAKillAndATerm) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-reach");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    const std::string db = dir + "/reg.db";
    const std::string log = dir + "/server.log";
    const std::vector<std::string> args = ServerArgs(dir, *certs, db, log);
    // A fixed keep-alive datagram that carries the identifier and the KAP registered below.
    const std::string keepAlive =
        std::string("\x52\x04") + "days" + "\x12\x10" + "Kq7Wm3Xp9Lr2Tn5V";
    // Created outside both server scopes, so both servers see datagrams from the same endpoint.
    const Controller controller;
    {
        ServerProcess first(args);
        // Reads both ports from the port file: the HTTPS port and the UDP port.
        const auto [port, udp] = vantoro::test::WaitForPorts(dir + "/port");
        ASSERT_NE(port, 0) << ReadFile(log);
        ASSERT_EQ(Post(port, "ID=days&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M"), "Success");
        // Written while the server runs, not kept for its stop: a kill loses none of it.
        std::string states;
        // Sends a keep-alive every 100 ms, for up to 10 s, until the history holds both states.
        for (int i = 0; i < 100 && states != "silent,reachable"; ++i) {
            controller.Send(udp, keepAlive);
            std::this_thread::sleep_for(100ms);
            states = ReachStates(db, "days");
        }
        ASSERT_EQ(states, "silent,reachable") << ReadFile(log);
        // The kill gives the server no chance to write anything more at shutdown.
        EXPECT_TRUE(WIFSIGNALED(first.Signal(SIGKILL)));
    }
    // What the history holds after the kill is what the running server had already written.
    EXPECT_EQ(ReachStates(db, "days"), "silent,reachable");
    std::remove((dir + "/port").c_str());
    ServerProcess second(args);
    const auto [port, udp] = vantoro::test::WaitForPorts(dir + "/port");
    ASSERT_NE(port, 0) << ReadFile(log);
    // Keep-alives from the same endpoint within the window change nothing and write nothing;
    // the withdrawal is written by the stop at the latest.
    for (int i = 0; i < 5; ++i) {
        // Datagrams from the endpoint already seen must add no new state.
        controller.Send(udp, keepAlive);
    }
    // Withdrawing the entry is what adds the final "gone".
    ASSERT_EQ(Post(port, "RID=days"), "Success");
    const int status = second.Signal(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the clean stop exactly one new state, "gone", follows the two from before the kill.
    EXPECT_EQ(ReachStates(db, "days"), "silent,reachable,gone") << ReadFile(log);
}

}  // namespace
}  // namespace vantoro::regserver
