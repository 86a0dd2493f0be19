// The admin socket on a real Unix socket, met by the real `vantoro-regserver list` and
// `wake` commands; and how the socket file is made and replaced.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "regserver/admin/admin_client.h"
#include "regserver/admin/admin_socket.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

// Drives an AdminSocket served on a RunningRendezvous's loop from outside, in two ways: by running
// the real program's list and wake commands through popen, and by raw writes to the Unix socket.
// The fixture builds a fresh temporary directory, rendezvous and socket for each test. It starts
// and stops the socket on the loop thread through OnLoop. Machines are registered straight into
// the store, and a Peer's keep-alive makes one reachable. A keep-alive carrying kKap is answered
// with kAkp, and a wake sends kWkp. The last tests cover what Start does with files already at its
// path, and which lines ParseListAnswer refuses.
constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";
constexpr char kAkp[] = "Ak2Pz5Qe8Ry1Us4I";

// The exit code, or -1 when popen failed or the child did not exit normally.
struct CommandResult {
    int status = -1;
    std::string out;  // standard output and error together
};

// Runs the program with args through the shell and collects all it printed; args reach the shell
// unquoted, so paths in them must hold no spaces or shell characters.
CommandResult RunCommand(const std::string& args) {
    const std::string cmd = std::string(VANTORO_REGSERVER_PROGRAM) + " " + args + " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads until end of file, which comes when the command closes its output, so pclose below
    // only reaps a child that has finished.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The admin socket served on the rendezvous's own loop.
class AdminTest : public ::testing::Test {
  protected:
    // Each test gets its own directory; the socket lies in a run subdirectory, whose mode the
    // first test checks.
    void SetUp() override {
        dir_ = vantoro::test::MakeTempDir("admin");
        socketPath_ = dir_ + "/run/admin.sock";
        rendezvous_.emplace(dir_ + "/reg.db");
        // The admin socket shares the rendezvous's io context, so Start and Stop must run on that
        // loop, which is why they go through OnLoop.
        admin_.emplace(rendezvous_->Io(), rendezvous_->Server());
        std::string error;
        // An ASSERT in SetUp ends the test before its body runs when the socket could not start,
        // with Start's error as the message.
        ASSERT_TRUE(OnLoop([&] { return admin_->Start(socketPath_, error); })) << error;
    }
    void TearDown() override {
        // AListPastTheBoundIsRefusedClearly replaces admin_ with another started socket, so there
        // is always one to stop here.
        OnLoop([&] {
            admin_->Stop();
            return true;
        });
    }
    // Posts f to the loop and blocks until it has run, returning its result. The references
    // captured by the posted lambda stay valid because this call does not return before set_value.
    // It hangs if nothing runs the loop.
    template <typename F>
    bool OnLoop(F f) {
        std::promise<bool> done;
        asio::post(rendezvous_->Io(), [&] { done.set_value(f()); });
        return done.get_future().get();
    }
    // An ASSERT in a helper returns from the helper only: gtest records the failure and the test
    // goes on. Any outcome but Failed passes.
    void Register(const Registration& reg) {
        std::string error;
        ASSERT_NE(rendezvous_->Store().Register(reg, error), MachineStore::Outcome::Failed)
            << error;
    }

    std::string dir_;
    std::string socketPath_;
    // Optional, so each can be built in SetUp once the directory exists, and rebuilt in place as
    // one test does with admin_.
    std::optional<RunningRendezvous> rendezvous_;
    std::optional<AdminSocket> admin_;
};

// Mode 0600 on the socket and 0700 on its directory: through the file system, only the owner can
// reach it.
TEST_F(AdminTest, SocketIsPrivateInAPrivateDirectory) {
    struct stat st {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AdminTest, ListShowsEachMachineWithItsState) {
    Register(Reg("pc-1", kKap, kWkp, kAkp));
    Register(Reg("no ack", "Zz9Yy8Xx7Ww6Vv5U", kWkp, std::nullopt));
    Peer peer;
    // Waiting for the acknowledgement ensures the keep-alive was handled, so pc-1 has an endpoint
    // and a last keep-alive before the list is taken.
    peer.Send(KeepAlive("pc-1", kKap), rendezvous_->Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));

    const CommandResult list = RunCommand("list --admin-socket " + socketPath_);
    ASSERT_EQ(list.status, 0) << list.out;
    // Exactly three lines are expected: the header, then one per machine.
    std::istringstream lines(list.out);
    std::string header;
    std::string first;
    std::string second;
    std::string extra;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, extra)) << list.out;
    // rfind(x, 0) == 0 tests that the line starts with x.
    EXPECT_EQ(header.rfind("ID", 0), 0u) << list.out;
    for (const char* column : {"REGISTERED", "ACK", "ENDPOINT", "LAST KEEP-ALIVE", "REACHABLE"}) {
        EXPECT_NE(header.find(column), std::string::npos) << column;
    }
    // Sorted by ID: "no ack" (shown "no%20ack") before "pc-1".
    EXPECT_EQ(first.rfind("no%20ack ", 0), 0u) << list.out;
    // The machine without an ack key shows ACK off and no keep-alive ever, and ends with REACHABLE
    // no.
    EXPECT_NE(first.find(" off "), std::string::npos) << first;
    EXPECT_NE(first.find(" never "), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.size() - 2), "no") << first;
    EXPECT_EQ(second.rfind("pc-1 ", 0), 0u) << list.out;
    EXPECT_NE(second.find(" on "), std::string::npos) << second;
    // The endpoint is the peer's own UDP address as the rendezvous saw it.
    EXPECT_NE(second.find(" 127.0.0.1:" + std::to_string(peer.Local().port()) + " "),
              std::string::npos)
        << second;
    // The last keep-alive is shown as a UTC time followed by a parenthesised part.
    EXPECT_NE(second.find(" UTC ("), std::string::npos) << second;
    EXPECT_EQ(second.substr(second.size() - 3), "yes") << second;
}

// A list longer than the socket's buffers, read by a client that takes its time: the
// answer comes a page at a time, and the time-out counts silence, not the whole answer.
TEST_F(AdminTest, ALongListReachesASlowReaderWholeAndInOrder) {
    // 25000 rows with at least 28 bytes of ID each make over 700,000 bytes, far more than socket
    // buffers hold. The server therefore has to send in steps as the reader drains.
    constexpr int kMachines = 25000;
    std::string error;
    MachineStore& store = rendezvous_->Store();
    ASSERT_TRUE(store.BeginGroup(error)) << error;
    for (int i = 0; i < kMachines; ++i) {
        // Zero-padded to the identifier's longest: 28 bytes.
        char id[32];
        std::snprintf(id, sizeof id, "machine-with-a-long-id-%05d", i);
        ASSERT_EQ(store.Register(Reg(id, kKap, kWkp, kAkp), error), MachineStore::Outcome::Stored)
            << error;
    }
    ASSERT_TRUE(store.EndGroup(error)) << error;

    // A raw client rather than the command, so the test decides how slowly it reads.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address supplies the terminating NUL, so the path must be shorter than
    // sun_path.
    std::copy(socketPath_.begin(), socketPath_.end(), address.sun_path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, "list\n", 5), 5);
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(40 * 1024);
    // Each read takes at most 40 KiB and is followed by 200 ms of sleep. The 2000-read cap bounds
    // the loop. A read of 0 (end of the answer) or an error ends it.
    for (int reads = 0; reads < 2000; ++reads) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        answer.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(200ms);
    }
    ::close(fd);
    // Slower than the 5 s the server allows a silent peer, in steady small steps.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 5s);
    // The whole answer must parse as a list answer before its lines are counted.
    ParseListAnswer(answer, error);
    ASSERT_EQ(error, "");
    std::istringstream lines(answer);
    std::string line;
    int count = 0;
    std::string previous;
    while (std::getline(lines, line)) {
        // Every line starts with the 8 bytes "machine\t", so the ID runs from offset 8 up to the
        // next tab.
        const std::string id = line.substr(8, line.find('\t', 8) - 8);
        // previous starts empty, which is below every ID; a strict less-than also rules out a
        // repeated row.
        EXPECT_LT(previous, id);
        previous = id;
        ++count;
    }
    // Every machine arrived once: none was dropped or repeated across the pages.
    EXPECT_EQ(count, kMachines);
}

// Past the bound on lists at once, a list is refused at once with the reason; a place
// given back serves the next one.
TEST_F(AdminTest, AListPastTheBoundIsRefusedClearly) {
    // The fixture's socket is stopped on the loop and replaced by one whose lists go through a
    // MachineLists that allows one list at a time, paged from the rendezvous.
    Register(Reg("pc-1", kKap, kWkp, kAkp));
    OnLoop([&] {
        admin_->Stop();
        return true;
    });
    admin_.reset();
    admin_.emplace(rendezvous_->Io(), rendezvous_->Server());
    Rendezvous& server = rendezvous_->Server();
    auto lists = std::make_shared<MachineLists>(
        [&server](const std::string& from, std::size_t limit) { return server.Page(from, limit); },
        1);
    // RouteList comes before Start, so the new socket serves lists through the bounded
    // MachineLists from its first request.
    admin_->RouteList(lists);
    std::string error;
    ASSERT_TRUE(OnLoop([&] { return admin_->Start(socketPath_, error); })) << error;

    // Taking the only turn directly leaves no place for the command's list.
    MachineLists::Turn held = lists->Begin();
    ASSERT_TRUE(held);
    const CommandResult busy = RunCommand("list --admin-socket " + socketPath_);
    EXPECT_EQ(busy.status, 1);
    // The output must be exact: the command's name, the server's reason kListsBusy, and nothing
    // else.
    EXPECT_EQ(busy.out, std::string("vantoro-regserver list: ") + kListsBusy + "\n");
    // Resetting the held turn gives its place back, so the next list is served.
    held.reset();
    const CommandResult served = RunCommand("list --admin-socket " + socketPath_);
    EXPECT_EQ(served.status, 0) << served.out;
    // The newline before pc-1 shows that it starts a row after the header.
    EXPECT_NE(served.out.find("\npc-1 "), std::string::npos) << served.out;
}

TEST_F(AdminTest, WakeSaysWhereItWentOrWhyNot) {
    Register(Reg("pc-1", kKap, kWkp, kAkp));
    Register(Reg("asleep", "Zz9Yy8Xx7Ww6Vv5U", kWkp, kAkp));
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), rendezvous_->Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));

    // The exit statuses are 0 when sent, 3 when registered but never kept alive, and 2 when not
    // registered; each output is compared whole.
    const struct {
        std::string id;
        int status;
        std::string out;
    } cases[] = {
        {"pc-1", 0,
         "wake for pc-1 sent to 127.0.0.1:" + std::to_string(peer.Local().port()) +
             " (3 datagrams, 1 s apart)\n"},
        {"asleep", 3,
         "vantoro-regserver wake: asleep has sent no valid keep-alive since it registered; it "
         "cannot be reached\n"},
        {"nobody", 2, "vantoro-regserver wake: nobody is not registered\n"},
    };
    for (const auto& c : cases) {
        const CommandResult wake = RunCommand("wake --admin-socket " + socketPath_ + " " + c.id);
        EXPECT_EQ(wake.status, c.status) << c.id << ": " << wake.out;
        EXPECT_EQ(wake.out, c.out) << c.id;
    }
    // Only pc-1's wake reaches the peer; this reads the first of its datagrams.
    EXPECT_EQ(peer.Receive(), std::string(kWkp));
}

TEST_F(AdminTest, UnknownRequestsAndNoServerFailClearly) {
    // wake without an ID is a usage error, with exit 2.
    const CommandResult usage = RunCommand("wake --admin-socket " + socketPath_);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.out.find("ID is required"), std::string::npos) << usage.out;

    // With no socket at the path, the command exits 1 and names the path in its message.
    const CommandResult nothing = RunCommand("list --admin-socket " + dir_ + "/none.sock");
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.out.find("cannot reach the server at " + dir_ + "/none.sock"),
              std::string::npos)
        << nothing.out;

    // A raw request that is neither list nor wake is answered with an error line.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socketPath_.begin(), socketPath_.end(), address.sun_path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, "reboot\n", 7), 7);
    char reply[256] = {};
    // A single read is expected to hold the whole reply. The zeroed buffer, read one byte short,
    // keeps the reply terminated, and a failed read is clamped to an empty string.
    const ssize_t n = ::read(fd, reply, sizeof reply - 1);
    ::close(fd);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "error\tunknown request; expected \"list\" or \"wake ID\"\n");
}

// The server checks the connecting process's credentials, not only the file's mode.
TEST_F(AdminTest, OnlyRootOrTheServersUserIsServed) {
    if (::geteuid() != 0) {
        // Not root: pretend the server runs as someone else; we are then a stranger.
        admin_->AllowUid(::geteuid() + 1);
        const CommandResult list = RunCommand("list --admin-socket " + socketPath_);
        EXPECT_EQ(list.status, 1);
        EXPECT_NE(list.out.find("permission denied"), std::string::npos) << list.out;
        return;
    }
    // Root: a child that becomes "nobody" is refused by its credentials, even with the
    // file opened up for it.
    ASSERT_EQ(::chmod(socketPath_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // setpriv runs the command as UID and GID 65534, with no supplementary groups.
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                            std::string(VANTORO_REGSERVER_PROGRAM) + " list --admin-socket " +
                            socketPath_ + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("permission denied"), std::string::npos) << text;
    // Root itself still is.
    EXPECT_EQ(RunCommand("list --admin-socket " + socketPath_).status, 0);
}

// Socket files left by an earlier run, live servers and strangers' files.
TEST(AdminSocketFile, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot) {
    // Each AdminSocket here is started on r's loop through onLoop; of the three, only first
    // starts, so it is the only one stopped at the end.
    const std::string dir = vantoro::test::MakeTempDir("admin-file");
    RunningRendezvous r(dir + "/reg.db");
    auto onLoop = [&](auto f) {
        std::promise<bool> done;
        asio::post(r.Io(), [&] { done.set_value(f()); });
        return done.get_future().get();
    };

    // A socket file nobody listens on any more (its server was killed).
    const std::string stale = dir + "/stale.sock";
    {
        // Binding without listening and then closing leaves a socket file with no server behind
        // it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(stale.begin(), stale.end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    AdminSocket first(r.Io(), r.Server());
    std::string error;
    // Start has to replace the stale file and then serve a list from it.
    EXPECT_TRUE(onLoop([&] { return first.Start(stale, error); })) << error;
    EXPECT_EQ(RunCommand("list --admin-socket " + stale).status, 0);

    // The same path while the first still serves it: refused, the first keeps it.
    AdminSocket second(r.Io(), r.Server());
    error.clear();
    // second is refused while first listens, and a list still reaches first.
    EXPECT_FALSE(onLoop([&] { return second.Start(stale, error); }));
    EXPECT_NE(error.find("another server is listening"), std::string::npos) << error;
    EXPECT_EQ(RunCommand("list --admin-socket " + stale).status, 0);

    // A regular file at the path is left alone.
    const std::string plain = dir + "/plain";
    // A regular file with known contents, to show that Start neither binds over it nor removes it.
    std::ofstream(plain) << "keep me";
    AdminSocket third(r.Io(), r.Server());
    error.clear();
    EXPECT_FALSE(onLoop([&] { return third.Start(plain, error); }));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    std::ifstream in(plain);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");

    // Stopping removes the socket file it made.
    onLoop([&] {
        first.Stop();
        return true;
    });
    struct stat st {};
    // lstat rather than stat, so even a leftover link at the path would count as present.
    EXPECT_NE(::lstat(stale.c_str(), &st), 0);
}

// A list line is the tag machine followed by six tab-separated fields: ID, registered time, ack
// flag, endpoint, last keep-alive and reachable flag.
TEST(AdminListAnswer, MalformedAnswersAreRefused) {
    std::string error;
    const auto ok = ParseListAnswer("machine\tpc-1\t100\t1\t127.0.0.1:9\t200\t1\n", error);
    ASSERT_EQ(ok.size(), 1u) << error;
    EXPECT_EQ(ok[0].id, "pc-1");
    EXPECT_EQ(ok[0].registeredAt, 100);
    EXPECT_TRUE(ok[0].ack);
    EXPECT_EQ(ok[0].endpoint, "127.0.0.1:9");
    EXPECT_EQ(ok[0].lastKeepAlive, 200);
    EXPECT_TRUE(ok[0].reachable);
    // Refused in turn: a field short, a non-numeric registered time, a letter trailing the last
    // keep-alive, and an unknown tag. Each gives an empty result and a reason.
    for (const char* bad : {"machine\tpc-1\t100\t1\t-\t-\n", "machine\tpc-1\tx\t1\t-\t-\t0\n",
                            "machine\tpc-1\t100\t1\t-\t12a\t0\n", "hello\n"}) {
        error.clear();
        EXPECT_TRUE(ParseListAnswer(bad, error).empty()) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace
}  // namespace vantoro::regserver::test
