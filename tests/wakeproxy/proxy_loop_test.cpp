// The proxy controller library and the vantoro-wakeproxy daemon together over real UDP
// on loopback: the library is loaded as the application loads it, the daemon runs as
// its own process, and a stand-in registration server acknowledges and wakes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "arming/records.h"
#include "base/linux/unique_fd.h"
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
// The computer whose magic packets are expected; the daemon's log lines name it in colon-separated
// hex.
constexpr MacAddress kMac{0x02, 0x42, 0xc6, 0x33, 0x64, 0x0a};

std::string ReadAll(const fs::path& path) {
    // A file that cannot be opened yields an empty string, which the polling loops below treat as
    // not yet written.
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// vantoro-wakeproxy as a child process, its log in a file.
class Daemon {
  public:
    Daemon(const fs::path& dir, std::vector<std::string> args) : log_(dir / "wakeproxy.log") {
        // O_CLOEXEC keeps this descriptor out of the daemon, while the copies that dup2 makes on
        // standard output and error stay open across execv. The parent's copy closes when the
        // constructor returns.
        const UniqueFd out(open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // VANTORO_WAKEPROXY becomes argv[0] and the path that execv runs; the test's arguments
        // follow it.
        std::vector<std::string> all{VANTORO_WAKEPROXY};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = fork();
        // Runs in the child only. argv points into the child's copy of all, and _exit(127) ends
        // the child when execv fails, without running the test process's exit handlers.
        if (pid_ == 0) {
            dup2(out.get(), 1);
            dup2(out.get(), 2);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() {
        // Terminates and reaps a daemon that is still running. The check is skipped once KillHard
        // or ExitStatus has reaped it, so the destructor never signals an id that was already
        // waited for.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Log() const { return ReadAll(log_); }
    void Signal(int signal) const { kill(pid_, signal); }
    // Killed with no chance to tidy up, as a power cut or the OOM killer would.
    void KillHard() {
        // SIGKILL cannot be caught, so the daemon gets no shutdown step; waitpid reaps it before
        // the test continues.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
    }
    // Waits for a log line holding `text`; false after `wait`.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds wait = 5000ms) const {
        // Rereads the whole log every 20 ms, so a line written before the call also matches. A
        // test that needs new lines only keeps a copy of the log and searches what follows it.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::uint16_t ListenPort() const {
        if (!WaitForLog("listening on 127.0.0.1:")) return 0;
        const std::string log = Log();
        const auto at = log.find("listening on 127.0.0.1:") + 23;
        return static_cast<std::uint16_t>(std::stoi(log.substr(at)));
    }
    // The exit status once it has exited by itself within `wait`; -1 while it runs.
    int ExitStatus(std::chrono::milliseconds wait = 5000ms) {
        // Polls with WNOHANG every 20 ms. Death by a signal reports 128; a daemon still running
        // after wait reports -1 and is left running.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

  private:
    fs::path log_;
    // Stays -1 when fork failed, and then the destructor sends nothing.
    pid_t pid_ = -1;
    bool exited_ = false;
};

class ProxyLoop : public testing::Test {
  protected:
    void SetUp() override {
        // Written 0600 because the daemon refuses a key file others can read. missing_ names
        // whatever could not be loaded from the controller library, and any entry stops the test.
        WriteFile(dir_.path / "wakeproxy.key", std::string("key = ") + kKeyHex + "\n", 0600);
        controller_ = LoadControllerFrom(VANTORO_PROXY_LIBRARY, &missing_);
        ASSERT_TRUE(missing_.empty()) << missing_;
    }

    void StartDaemon(const std::string& interval = "0.2", std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--listen",
                                      listen_,
                                      "--key-file",
                                      (dir_.path / "wakeproxy.key").string(),
                                      "--keepalive-interval",
                                      interval,
                                      "--wake-address",
                                      "127.0.0.1",
                                      "--wake-port",
                                      std::to_string(magic_.Port()),
                                      "--state-dir",
                                      (dir_.path / "state").string()};
        args.insert(args.end(), more.begin(), more.end());
        daemon_ = std::make_unique<Daemon>(dir_.path, args);
        proxyPort_ = daemon_->ListenPort();
        ASSERT_NE(proxyPort_, 0) << daemon_->Log();
        // The settings are written only once the listening port is known; they point the
        // controller at this daemon with kKeyHex.
        WriteSettings("proxy = 127.0.0.1:" + std::to_string(proxyPort_) + "\nkey = " + kKeyHex +
                      "\n");
    }

    void WriteSettings(const std::string& text) {
        WriteFile(dir_.path / "sysroot/etc/vantoro/wakeproxy.conf", text, 0600);
        // Points VANTORO_SYSROOT at the sysroot folder holding this file, replacing any earlier
        // value.
        setenv("VANTORO_SYSROOT", (dir_.path / "sysroot").c_str(), 1);
    }

    // Arms the controller the way the power command does, with real records.
    ArmingRecords Arm(Peer& server, bool ack, int expected = 0) {
        // The calls run in a fixed order: InitSp with the MAC, KAP with the server and a client
        // endpoint, AckPkt, then WP, whose result must equal expected. EXPECT rather than ASSERT
        // lets it return the records even when a call fails.
        ArmingRecords records;
        const std::string id = "office-pc";
        EXPECT_EQ(BuildArmingRecords(
                      std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), ack,
                      SystemRandom(), records),
                  BuildStatus::Ok);
        EXPECT_EQ(controller_->InitSp(kMac), 0);
        const EndpointRecord serverRecord = MakeEndpoint({127, 0, 0, 1}, server.Port());
        const EndpointRecord client = MakeEndpoint({127, 0, 0, 1}, 18971);
        EXPECT_EQ(controller_->KAP(serverRecord, client, 0, 1, records.kapBuf, records.kapi), 0);
        EXPECT_EQ(controller_->AckPkt(records.wap), 0);
        EXPECT_EQ(controller_->WP(records.winfo), expected);
        return records;
    }

    static std::vector<std::uint8_t> Blob(const ArmingRecords& records) {
        // The keep-alive payload: the first kapi bytes of kapBuf, which must arrive at the server
        // unchanged.
        return {records.kapBuf.begin(), records.kapBuf.begin() + records.kapi};
    }
    static std::vector<std::uint8_t> WakePattern(const ArmingRecords& records) {
        // 16 bytes of winfo, offsets 2 through 17.
        return {records.winfo.begin() + 2, records.winfo.begin() + 18};
    }
    static std::vector<std::uint8_t> AckPattern(const ArmingRecords& records) {
        // 16 bytes of wap, offsets 4 through 19.
        return {records.wap.begin() + 4, records.wap.begin() + 20};
    }

    // A plain status question, as another program on the LAN might ask it: -1 no answer.
    int AskStatus(const Key& key = TheKey()) {
        // A new Peer each time, so every question comes from a fresh socket.
        Peer asker;
        Message message;
        message.type = MessageType::Status;
        // The current time in whole seconds; a later test shows that an arming 120 s old is
        // refused as stale.
        message.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // The body is the six MAC bytes followed by kStatusOnly.
        message.body.assign(kMac.begin(), kMac.end());
        message.body.push_back(kStatusOnly);
        const auto sealed = SealMessage(key, message);
        asker.SendTo(proxyPort_, sealed->datagram);
        const auto reply = asker.Receive(2000ms);
        if (!reply) return -1;
        const auto opened = OpenMessage(key, reply->bytes);
        // Only a one-byte reply to this very message counts. A reply to another nonce, a longer
        // body, one that does not open with key, or silence for 2 s all give -1.
        if (!opened || opened->message.inReplyTo != sealed->nonce ||
            opened->message.body.size() != 1) {
            return -1;
        }
        return opened->message.body[0];
    }

    // The next keep-alive the stand-in server receives (its source port in `fromPort`).
    std::optional<Peer::Datagram> NextKeepAlive(Peer& server) { return server.Receive(2000ms); }

    TempDir dir_;
    // The daemon's wake address and port point here, so tests read magic packets from it.
    Peer magic_;
    std::string missing_;
    std::unique_ptr<Controller> controller_;
    std::unique_ptr<Daemon> daemon_;
    std::uint16_t proxyPort_ = 0;
    // Port 0 lets the kernel pick. The restart test sets it to the old port so the controller's
    // settings stay valid.
    std::string listen_ = "127.0.0.1:0";
};

std::vector<std::uint8_t> ExpectedMagicPacket() {
    // Six 0xFF bytes, then the MAC sixteen times: 6 + 16 × 6 = 102 bytes, the standard Wake-on-LAN
    // magic packet.
    std::vector<std::uint8_t> packet(6, 0xFF);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), kMac.begin(), kMac.end());
    return packet;
}

TEST_F(ProxyLoop, KeepsAliveAndWakesOnlyOnTheServersWakePattern) {
    StartDaemon();
    Peer server;
    const ArmingRecords records = Arm(server, true);

    // Keep-alives: the blob exactly, again and again, from one socket.
    const auto first = NextKeepAlive(server);
    ASSERT_TRUE(first) << daemon_->Log();
    EXPECT_EQ(first->bytes, Blob(records));
    const auto second = NextKeepAlive(server);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, Blob(records));
    // Both come from the same source port, and that port is where the server's answers are sent
    // back.
    EXPECT_EQ(second->fromPort, first->fromPort);
    server.SendTo(first->fromPort, AckPattern(records));
    // The acknowledgement pattern sent to that port is accepted and wakes nothing.
    EXPECT_TRUE(daemon_->WaitForLog("keep-alives for 02:42:c6:33:64:0a acknowledged"));
    EXPECT_EQ(AskStatus(), 0);

    // A pattern one character off, and the right one from another socket, wake nothing.
    auto wrong = WakePattern(records);
    // Changes only the last byte, to A or to B, whichever it is not.
    wrong[15] = wrong[15] == 'A' ? 'B' : 'A';
    server.SendTo(first->fromPort, wrong);
    Peer stranger;
    stranger.SendTo(first->fromPort, WakePattern(records));
    // Both are logged, and neither reaches magic_ within a second.
    EXPECT_TRUE(daemon_->WaitForLog("not the server"));
    EXPECT_TRUE(daemon_->WaitForLog("neither its wake nor its acknowledgement pattern"));
    EXPECT_FALSE(magic_.Receive(1000ms));
    EXPECT_EQ(AskStatus(), 0);

    // The wake pattern from the server: the magic packet, three times.
    server.SendTo(first->fromPort, WakePattern(records));
    // One wake gives three identical magic packets.
    for (int i = 0; i < 3; ++i) {
        const auto packet = magic_.Receive(2000ms);
        ASSERT_TRUE(packet) << "magic packet " << i << "\n" << daemon_->Log();
        EXPECT_EQ(packet->bytes, ExpectedMagicPacket());
    }
    // The server sends its wake more than once; one wake is one magic burst.
    server.SendTo(first->fromPort, WakePattern(records));
    // The repeat is logged, and magic_ stays silent for 500 ms.
    EXPECT_TRUE(daemon_->WaitForLog("already sent"));
    EXPECT_FALSE(magic_.Receive(500ms));

    // The wake is reported once, and that ends the arming: no more keep-alives.
    EXPECT_EQ(controller_->GetWakeupCode(), 1);
    EXPECT_EQ(controller_->GetWakeupCode(), 0);
    EXPECT_TRUE(daemon_->WaitForLog("arming of 02:42:c6:33:64:0a ended"));
    // Waits past one keep-alive interval, then drains what was already queued, so 800 ms of
    // silence shows that the keep-alives stopped.
    std::this_thread::sleep_for(300ms);
    server.Drain();
    EXPECT_FALSE(server.Receive(800ms));

    // Its log tells the story without the key or any pattern.
    const std::string log = daemon_->Log();
    for (const auto& secret : {AckPattern(records), WakePattern(records)}) {
        EXPECT_EQ(log.find(std::string(secret.begin(), secret.end())), std::string::npos);
    }
    const auto blob = Blob(records);
    // Bytes 2 through 10 of the blob, nine in all, must not appear. The key is looked for both
    // whole in hex and by the first 16 hex digits of ToHex.
    EXPECT_EQ(log.find(std::string(blob.begin() + 2, blob.begin() + 11)), std::string::npos);
    EXPECT_EQ(log.find(kKeyHex), std::string::npos);
    EXPECT_EQ(log.find(ToHex(TheKey()).substr(0, 16)), std::string::npos);
}

TEST_F(ProxyLoop, OnlyTheServersAddressAndPortTogetherMayWake) {
    StartDaemon();
    Peer server;
    const ArmingRecords records = Arm(server, false);
    const auto keepAlive = NextKeepAlive(server);
    ASSERT_TRUE(keepAlive) << daemon_->Log();

    // Each knows the wake pattern; none is the server the computer registered with.
    struct Stranger {
        const char* what;
        std::array<std::uint8_t, 4> address;
        std::uint16_t port;
    };
    const std::vector<Stranger> strangers = {
        {"the server's address, another port", {127, 0, 0, 1}, 0},
        {"the server's port, another address", {127, 0, 0, 2}, server.Port()},
        {"another address and port", {127, 0, 0, 3}, 0},
    };
    for (const Stranger& s : strangers) {
        Peer stranger(s.address, s.port);
        ASSERT_NE(stranger.Port(), 0) << s.what;
        // Binding the exact port must have worked, or that case would test nothing.
        if (s.port != 0) {
            ASSERT_EQ(stranger.Port(), s.port) << s.what;
        }
        stranger.SendTo(keepAlive->fromPort, WakePattern(records));
        // The expected log text names the stranger by dotted address and port.
        const std::string from = std::to_string(s.address[0]) + "." + std::to_string(s.address[1]) +
                                 "." + std::to_string(s.address[2]) + "." +
                                 std::to_string(s.address[3]) + ":" +
                                 std::to_string(stranger.Port());
        EXPECT_TRUE(daemon_->WaitForLog("from " + from + ", not the server")) << s.what;
    }
    // None of the three may cause a magic packet.
    EXPECT_FALSE(magic_.Receive(1000ms)) << daemon_->Log();
    EXPECT_EQ(AskStatus(), 0);

    // The server itself still wakes the computer.
    server.SendTo(keepAlive->fromPort, WakePattern(records));
    const auto packet = magic_.Receive(2000ms);
    ASSERT_TRUE(packet) << daemon_->Log();
    EXPECT_EQ(packet->bytes, ExpectedMagicPacket());
}

TEST_F(ProxyLoop, TheQuestionAfterAnyOtherWakeEndsTheArmingToo) {
    StartDaemon();
    Peer server;
    Arm(server, false);
    ASSERT_TRUE(NextKeepAlive(server));
    // A plain question leaves the arming alone.
    EXPECT_EQ(AskStatus(), 0);
    server.Drain();
    ASSERT_TRUE(NextKeepAlive(server));
    // Woken by a person: the computer asks after its sleep, and the keep-alives stop.
    EXPECT_EQ(controller_->GetWakeupCode(), 0);
    EXPECT_TRUE(daemon_->WaitForLog("ended: the computer is awake again"));
    std::this_thread::sleep_for(300ms);
    server.Drain();
    EXPECT_FALSE(server.Receive(800ms));
}

TEST_F(ProxyLoop, MissingAcknowledgementsAreLoggedOnlyWhenOneWasArmed) {
    // A shorter keep-alive interval than the other tests use; the missing acknowledgement must be
    // logged within 3 s.
    StartDaemon("0.1");
    Peer silentWithAck;
    Arm(silentWithAck, true);
    EXPECT_TRUE(daemon_->WaitForLog("no acknowledgement for 02:42:c6:33:64:0a", 3000ms))
        << daemon_->Log();

    // Re-arming the same computer replaces its arming; without an AKP silence is normal.
    Peer silentWithoutAck;
    const ArmingRecords records = Arm(silentWithoutAck, false);
    EXPECT_TRUE(daemon_->WaitForLog("replaced by a new arming"));
    const auto keepAlive = NextKeepAlive(silentWithoutAck);
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(keepAlive->bytes, Blob(records));
    // A copy of the log, so only lines written during the next 600 ms are searched.
    const std::string before = daemon_->Log();
    std::this_thread::sleep_for(600ms);
    const std::string after = daemon_->Log().substr(before.size());
    EXPECT_EQ(after.find("no acknowledgement"), std::string::npos) << after;
    // The old server hears nothing more.
    silentWithAck.Drain();
    EXPECT_FALSE(silentWithAck.Receive(400ms));
}

TEST_F(ProxyLoop, ForgedStaleAndReplayedArmingsChangeNothing) {
    StartDaemon();
    Peer server;
    Arm(server, false);
    ASSERT_TRUE(NextKeepAlive(server));

    Peer attacker;
    Peer elsewhere;
    // Builds an arming of kMac towards elsewhere, dated age seconds in the past and sealed with
    // key. The blob is the five given bytes padded with 'z' to 22, and the wake pattern is all
    // 'w'.
    const auto armingTo = [&](std::int64_t age, const Key& key) {
        ArmRequest request;
        std::copy(kMac.begin(), kMac.end(), request.mac.begin());
        request.server = {{127, 0, 0, 1}, elsewhere.Port()};
        request.blob = {0x52, 1, 'x', 0x12, 16};
        request.blob.resize(22, 'z');
        request.wake.fill('w');
        Message message;
        message.type = MessageType::Arm;
        message.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            age;
        message.body = EncodeArm(request);
        return *SealMessage(key, message);
    };
    Key otherKey = TheKey();
    // One bit of the first byte is changed, so the seal no longer matches the daemon's key.
    otherKey[0] ^= 1;

    attacker.SendTo(proxyPort_, armingTo(0, otherKey).datagram);
    EXPECT_TRUE(daemon_->WaitForLog("forged or not sealed with the key"));
    // Properly sealed, but dated 120 s back.
    attacker.SendTo(proxyPort_, armingTo(120, TheKey()).datagram);
    EXPECT_TRUE(daemon_->WaitForLog("stale"));
    // Neither arming gets an answer, and elsewhere receives no keep-alive.
    EXPECT_FALSE(attacker.Receive(300ms));
    EXPECT_FALSE(elsewhere.Receive(500ms));

    // A genuine arming goes through once; its copy sent again is refused.
    const Sealed genuine = armingTo(0, TheKey());
    attacker.SendTo(proxyPort_, genuine.datagram);
    const auto reply = attacker.Receive(2000ms);
    ASSERT_TRUE(reply);
    const auto opened = OpenMessage(TheKey(), reply->bytes);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->message.type, MessageType::ArmReply);
    EXPECT_EQ(opened->message.inReplyTo, genuine.nonce);
    EXPECT_EQ(opened->message.body, std::vector<std::uint8_t>{kArmAccepted});
    // The accepted arming starts keep-alives towards elsewhere.
    ASSERT_TRUE(elsewhere.Receive(2000ms));

    // The computer arms again towards its own server; the replayed copy must not undo it.
    Arm(server, false);
    server.Drain();
    ASSERT_TRUE(NextKeepAlive(server));
    // The same datagram byte for byte is refused as replayed and left unanswered, and the arming
    // towards server stays.
    attacker.SendTo(proxyPort_, genuine.datagram);
    EXPECT_TRUE(daemon_->WaitForLog("replayed"));
    EXPECT_FALSE(attacker.Receive(300ms));
    elsewhere.Drain();
    EXPECT_FALSE(elsewhere.Receive(600ms));
    EXPECT_TRUE(NextKeepAlive(server));
}

TEST_F(ProxyLoop, ArmingsBeyondTheLimitAreRefusedButReArmingStillWorks) {
    StartDaemon("0.2", {"--max-armings", "2"});
    Peer server;
    // The computers differ only in the last MAC byte, and each 20-byte blob is that byte repeated,
    // so a keep-alive's first byte tells whose it is. Returns the reply's single byte, or -1 when
    // nothing opens.
    const auto armingOf = [&](std::uint8_t last) {
        ArmRequest request;
        request.mac = {0x02, 0, 0, 0, 0, last};
        request.server = {{127, 0, 0, 1}, server.Port()};
        request.blob.assign(20, last);
        request.wake.fill('w');
        Message message;
        message.type = MessageType::Arm;
        message.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        message.body = EncodeArm(request);
        Peer asker;
        const auto sealed = SealMessage(TheKey(), message);
        asker.SendTo(proxyPort_, sealed->datagram);
        const auto reply = asker.Receive(2000ms);
        const auto opened = reply ? OpenMessage(TheKey(), reply->bytes) : std::nullopt;
        return opened && opened->message.body.size() == 1 ? int{opened->message.body[0]} : -1;
    };
    EXPECT_EQ(armingOf(1), kArmAccepted);
    EXPECT_EQ(armingOf(2), kArmAccepted);
    // A third distinct MAC goes over the limit of 2.
    EXPECT_EQ(armingOf(3), kArmRefused);
    EXPECT_TRUE(daemon_->WaitForLog("already 2 computers armed"));
    // Re-arming MAC 2 replaces its arming, so the count stays at 2 and it is accepted.
    EXPECT_EQ(armingOf(2), kArmAccepted);
    // Only the two armed computers' blobs reach the server.
    std::this_thread::sleep_for(500ms);
    std::set<std::uint8_t> seen;
    while (const auto keepAlive = server.Receive(100ms)) seen.insert(keepAlive->bytes.at(0));
    EXPECT_EQ(seen, (std::set<std::uint8_t>{1, 2}));
}

TEST_F(ProxyLoop, DaemonRefusesAKeyFileOthersCanRead) {
    // Each mode gives read access to group or others, and each must stop the daemon with status 2.
    for (const mode_t mode : {0644, 0640, 0604}) {
        WriteFile(dir_.path / "open.key", std::string("key = ") + kKeyHex + "\n", mode);
        Daemon daemon(dir_.path,
                      {"--listen", "127.0.0.1:0", "--key-file", (dir_.path / "open.key").string()});
        EXPECT_EQ(daemon.ExitStatus(), 2) << mode;
        EXPECT_NE(daemon.Log().find("can be read or changed by others"), std::string::npos)
            << daemon.Log();
    }
    // A two-digit key is too short.
    WriteFile(dir_.path / "bad.key", "key = 12\n", 0600);
    Daemon badKey(dir_.path,
                  {"--listen", "127.0.0.1:0", "--key-file", (dir_.path / "bad.key").string()});
    EXPECT_EQ(badKey.ExitStatus(), 2);
    EXPECT_NE(badKey.Log().find("key must be 64"), std::string::npos);
}

TEST_F(ProxyLoop, DaemonHelpAndVersion) {
    // Help and version text land in the log file because the child's standard output is that file.
    Daemon help(dir_.path, {"--help"});
    EXPECT_EQ(help.ExitStatus(), 0);
    for (const char* option :
         {"--listen", "--key-file", "--lan-interface", "--keepalive-interval"}) {
        EXPECT_NE(help.Log().find(option), std::string::npos) << option;
    }
    Daemon version(dir_.path, {"--version"});
    EXPECT_EQ(version.ExitStatus(), 0);
    EXPECT_NE(version.Log().find("vantoro-wakeproxy 1."), std::string::npos) << version.Log();
}

// An arming of `mac` towards `serverPort` on loopback, sealed with `key`, as it crosses
// the LAN (and as someone on the LAN could record it).
Sealed SealedArming(const Key& key, std::uint16_t serverPort, std::uint8_t fill = 'z') {
    // The same arming as in the forged-and-stale test, dated now. fill sets the blob padding, so
    // different fills give different blobs.
    ArmRequest request;
    std::copy(kMac.begin(), kMac.end(), request.mac.begin());
    request.server = {{127, 0, 0, 1}, serverPort};
    request.blob = {0x52, 1, 'x', 0x12, 16};
    request.blob.resize(22, fill);
    request.wake.fill('w');
    Message message;
    message.type = MessageType::Arm;
    message.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    message.body = EncodeArm(request);
    return *SealMessage(key, message);
}

// The one-byte answer to an arming sent from `asker`; -1 when none came.
int ArmReply(Peer& asker, std::uint16_t proxyPort, const Key& key, const Sealed& arming) {
    // Sends from asker and waits 2 s. Silence, a reply that does not open with key, a reply to
    // another nonce or a body that is not exactly one byte all give -1.
    asker.SendTo(proxyPort, arming.datagram);
    const auto reply = asker.Receive(2000ms);
    const auto opened = reply ? OpenMessage(key, reply->bytes) : std::nullopt;
    if (!opened || opened->message.inReplyTo != arming.nonce || opened->message.body.size() != 1) {
        return -1;
    }
    return opened->message.body[0];
}

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Searching again from at + 1 counts overlapping matches: aa occurs twice in aaa.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST_F(ProxyLoop, ARestartKeepsTheArmingOnItsPortAndStillRefusesReplays) {
    StartDaemon();
    Peer server;
    Peer elsewhere;
    Peer attacker;
    // An arming recorded on the LAN, then the computer's own, which replaces it.
    const Sealed recorded = SealedArming(TheKey(), elsewhere.Port());
    // This arming, sent by another peer towards elsewhere, is accepted now so that its copy can be
    // sent again after the restart.
    ASSERT_EQ(ArmReply(attacker, proxyPort_, TheKey(), recorded), kArmAccepted) << daemon_->Log();
    // The computer's own arming for the same MAC replaces it.
    const ArmingRecords records = Arm(server, true);
    const auto before = NextKeepAlive(server);
    ASSERT_TRUE(before) << daemon_->Log();

    // The proxy dies while the computer sleeps, and comes back.
    daemon_->KillHard();
    // The new daemon listens on the same port, so the controller's settings still fit.
    listen_ = "127.0.0.1:" + std::to_string(proxyPort_);
    StartDaemon();
    EXPECT_TRUE(daemon_->WaitForLog("resumed the arming of 02:42:c6:33:64:0a")) << daemon_->Log();
    server.Drain();
    const auto after = NextKeepAlive(server);
    ASSERT_TRUE(after) << daemon_->Log();
    EXPECT_EQ(after->bytes, Blob(records));
    // The resumed arming sends from the same source port as before the kill, so the server's path
    // back still leads to it.
    EXPECT_EQ(after->fromPort, before->fromPort);

    // The recorded arming, sent to the new process, is still a replay.
    elsewhere.Drain();
    // No reply from the new process, which still recognises the copy as a replay.
    EXPECT_EQ(ArmReply(attacker, proxyPort_, TheKey(), recorded), -1);
    EXPECT_TRUE(daemon_->WaitForLog("replayed")) << daemon_->Log();
    EXPECT_FALSE(elsewhere.Receive(600ms));

    // The server's wake, down the path kept open, still wakes the computer.
    server.SendTo(after->fromPort, WakePattern(records));
    const auto packet = magic_.Receive(2000ms);
    ASSERT_TRUE(packet) << daemon_->Log();
    EXPECT_EQ(packet->bytes, ExpectedMagicPacket());
    EXPECT_EQ(controller_->GetWakeupCode(), 1);
    const auto mode = fs::status(dir_.path / "state/armings").permissions();
    // The armings entry in the state directory has no group or others permission bits.
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(ProxyLoop, HangupReopensTheLogAndTheArmingsStay) {
    StartDaemon();
    Peer server;
    Arm(server, false);
    ASSERT_TRUE(NextKeepAlive(server));
    daemon_->Signal(SIGHUP);
    // SIGHUP writes this line and the daemon keeps running: it does not exit within 300 ms, still
    // answers status, and still sends keep-alives.
    EXPECT_TRUE(daemon_->WaitForLog("log reopened on SIGHUP")) << daemon_->Log();
    EXPECT_EQ(daemon_->ExitStatus(300ms), -1);
    EXPECT_EQ(AskStatus(), 0);
    server.Drain();
    EXPECT_TRUE(NextKeepAlive(server));

    // With a log file: moved away, then SIGHUP, and the lines go to a new file.
    const fs::path logFile = dir_.path / "proxy.log";
    // A second daemon, apart from the fixture's, that logs to a file instead of standard output.
    Daemon withFile(
        dir_.path, {"--listen", "127.0.0.1:0", "--key-file", (dir_.path / "wakeproxy.key").string(),
                    "--wake-address", "127.0.0.1", "--state-dir", (dir_.path / "state2").string(),
                    "--log-file", logFile.string()});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ReadAll(logFile).find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(ReadAll(logFile).find("listening on"), std::string::npos);
    // The file is moved away first. After SIGHUP, a new file at the old path holds the reopen line
    // but not the earlier listening line.
    fs::rename(logFile, dir_.path / "proxy.log.1");
    withFile.Signal(SIGHUP);
    // The first deadline may already be spent, so this loop gets 5 s more.
    while (ReadAll(logFile).find("log reopened") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline + 5s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(ReadAll(logFile).find("log reopened on SIGHUP"), std::string::npos);
    EXPECT_EQ(ReadAll(logFile).find("listening on"), std::string::npos);
}

TEST_F(ProxyLoop, EachComputersArmingAnswersOnlyToItsOwnKey) {
    Key denKey = TheKey();
    // A changed last byte gives a second, distinct key for the file's named entry.
    denKey[31] ^= 0x5a;
    // A comment line, an unnamed key, then one named den-pc; the unnamed key is logged as default.
    WriteFile(dir_.path / "wakeproxy.key",
              std::string("# the first computer's key, from before keys had names\nkey = ") +
                  kKeyHex + "\nkey den-pc = " + ToHex(denKey) + "\n",
              0600);
    StartDaemon();
    Peer server;
    const ArmingRecords records = Arm(server, false);
    const auto keepAlive = NextKeepAlive(server);
    ASSERT_TRUE(keepAlive) << daemon_->Log();
    EXPECT_TRUE(daemon_->WaitForLog("(key \"default\")"));

    // The other computer's key may neither ask about nor take over this arming.
    EXPECT_EQ(AskStatus(denKey), -1);
    EXPECT_TRUE(daemon_->WaitForLog("armed under \"default\", not \"den-pc\"")) << daemon_->Log();
    Peer den;
    Peer elsewhere;
    // An arming for this MAC sealed with den-pc is answered kArmRefused, and elsewhere gets
    // nothing.
    EXPECT_EQ(ArmReply(den, proxyPort_, denKey, SealedArming(denKey, elsewhere.Port())),
              kArmRefused);
    EXPECT_FALSE(elsewhere.Receive(600ms));
    // A key the proxy does not know opens nothing.
    Key unknown = denKey;
    // A key not in the file opens under no entry.
    unknown[0] ^= 1;
    EXPECT_EQ(AskStatus(unknown), -1);
    EXPECT_TRUE(daemon_->WaitForLog("not sealed with the key of any computer"));

    // Its own key still works, and the wake still comes.
    EXPECT_EQ(AskStatus(), 0);
    server.SendTo(keepAlive->fromPort, WakePattern(records));
    ASSERT_TRUE(magic_.Receive(2000ms)) << daemon_->Log();
}

TEST_F(ProxyLoop, AddClientWritesANewKeyTheDaemonAccepts) {
    const fs::path keyFile = dir_.path / "clients.key";
    // add-client runs without --listen. It creates the key file, prints the key and exits 0.
    Daemon add(dir_.path, {"--key-file", keyFile.string(), "add-client", "office-pc"});
    ASSERT_EQ(add.ExitStatus(), 0) << add.Log();
    const std::string printed = add.Log();
    const auto at = printed.find("\nkey = ");
    ASSERT_NE(at, std::string::npos) << printed;
    // Skips the seven characters of a newline and "key = ", then takes 64 hex digits.
    const std::string hex = printed.substr(at + 7, 64);
    EXPECT_NE(ReadAll(keyFile).find("key office-pc = " + hex + "\n"), std::string::npos);
    EXPECT_EQ(fs::status(keyFile).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    Daemon again(dir_.path, {"--key-file", keyFile.string(), "add-client", "office-pc"});
    // A second add-client for the same name exits with status 2.
    EXPECT_EQ(again.ExitStatus(), 2);
    EXPECT_NE(again.Log().find("already has a key for \"office-pc\""), std::string::npos);

    // The computer's settings line opens its messages at the daemon.
    fs::copy_file(keyFile, dir_.path / "wakeproxy.key", fs::copy_options::overwrite_existing);
    StartDaemon();
    std::string error;
    // Parses the line a computer's settings would hold and asks with the key it gives.
    const auto key = ParseSettings("key = " + hex, error);
    ASSERT_TRUE(key && key->key) << error;
    EXPECT_EQ(AskStatus(*key->key), 0) << daemon_->Log();
    EXPECT_EQ(AskStatus(), -1);
}

TEST_F(ProxyLoop, AFloodOfForgedDatagramsWritesFewLinesAndTheWakeStillGoesOut) {
    StartDaemon();
    Peer server;
    const ArmingRecords records = Arm(server, false);
    const auto keepAlive = NextKeepAlive(server);
    ASSERT_TRUE(keepAlive);
    const std::size_t linesBefore = CountOf(daemon_->Log(), "\n");
    Peer flood;
    // 150 datagrams of 60 bytes each, starting with 'V' and none of them sealed.
    for (int i = 0; i < 150; ++i) {
        std::vector<std::uint8_t> junk(60, static_cast<std::uint8_t>(i));
        junk[0] = 'V';
        flood.SendTo(proxyPort_, junk);
    }
    // The daemon answers in order: once this is answered, the flood has been read.
    EXPECT_EQ(AskStatus(), 0);
    const std::string log = daemon_->Log();
    const std::size_t refusals = CountOf(log, "refused a message from");
    // At least one refusal is logged but at most 10, and the whole flood adds at most 14 lines.
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 10u) << log;
    EXPECT_LE(CountOf(log, "\n") - linesBefore, 14u);
    server.SendTo(keepAlive->fromPort, WakePattern(records));
    ASSERT_TRUE(magic_.Receive(2000ms)) << daemon_->Log();
}

// Junk sent to an arming's keep-alive port, as fast as one socket can, for at most `most` or
// until `stop`; how many datagrams went.
std::size_t Flood(Peer& from, std::uint16_t port, const std::atomic<bool>& stop,
                  std::chrono::milliseconds most) {
    // Stops at stop, at the time limit, or after 5,000,000 datagrams. The first byte carries the
    // low byte of the count, so consecutive datagrams differ.
    const auto end = std::chrono::steady_clock::now() + most;
    std::vector<std::uint8_t> junk(48, 'x');
    std::size_t sent = 0;
    while (!stop && std::chrono::steady_clock::now() < end && sent < 5'000'000) {
        junk[0] = static_cast<std::uint8_t>(sent);
        from.SendTo(port, junk);
        ++sent;
    }
    return sent;
}

TEST_F(ProxyLoop, AFloodOnAKeepAlivePortWritesFewLinesAndTheWakeGoesFirst) {
    StartDaemon();
    Peer server;
    const ArmingRecords records = Arm(server, false);
    const auto keepAlive = NextKeepAlive(server);
    ASSERT_TRUE(keepAlive) << daemon_->Log();
    // Waits for the first keep-alive line so that it is counted before the flood starts.
    ASSERT_TRUE(daemon_->WaitForLog("first keep-alive"));

    // A stranger floods the port; the server's one wake pattern in the middle of it still
    // wakes the computer while the flood goes on.
    std::size_t linesBefore = CountOf(daemon_->Log(), "\n");
    std::atomic<bool> stop{false};
    std::atomic<bool> over{false};
    Peer stranger;
    std::size_t flooded = 0;
    // The flood runs on its own thread for up to 6 s; over turns true when it ends.
    std::thread flood([&] {
        flooded = Flood(stranger, keepAlive->fromPort, stop, 6000ms);
        over = true;
    });
    std::this_thread::sleep_for(500ms);
    server.SendTo(keepAlive->fromPort, WakePattern(records));
    const auto packet = magic_.Receive(2000ms);
    // Read before stop is set: true means the magic packet arrived while the flood was still
    // running.
    const bool flooding = !over;
    stop = true;
    flood.join();
    ASSERT_TRUE(packet) << "no magic packet during a flood of " << flooded << " datagrams";
    EXPECT_TRUE(flooding) << "the flood had ended before the wake went out";
    // More than 1000 datagrams must have gone out, or the flood was too thin to prove anything.
    EXPECT_GT(flooded, 1000u);
    // Whatever the daemon still had queued is read by now.
    std::this_thread::sleep_for(1000ms);
    std::string log = daemon_->Log();
    // The stranger's datagrams are logged at least once and at most 10 times.
    EXPECT_GE(CountOf(log, ", not the server"), 1u) << log.substr(0, 4000);
    EXPECT_LE(CountOf(log, ", not the server"), 10u) << log.substr(0, 4000);
    EXPECT_LE(CountOf(log, "\n") - linesBefore, 14u) << log.substr(0, 4000);

    // Junk from the server's own address and port (a forger who can spoof it) is bounded
    // alike, and the next arming's wake still goes out.
    const ArmingRecords again = Arm(server, false);
    // Drops the keep-alives of the previous arming.
    server.Drain();
    const auto next = NextKeepAlive(server);
    ASSERT_TRUE(next) << daemon_->Log();
    linesBefore = CountOf(daemon_->Log(), "\n");
    stop = false;
    // Runs on this thread for 1 s from the server's own socket, so every datagram comes from the
    // server's address and port.
    flooded = Flood(server, next->fromPort, stop, 1000ms);
    EXPECT_GT(flooded, 1000u);
    // Gives the daemon time to read what is queued before the wake.
    std::this_thread::sleep_for(1000ms);
    server.SendTo(next->fromPort, WakePattern(again));
    ASSERT_TRUE(magic_.Receive(2000ms)) << daemon_->Log().substr(0, 4000);
    log = daemon_->Log();
    EXPECT_LE(CountOf(log, "neither its wake nor its acknowledgement"), 10u) << log.substr(0, 4000);
    EXPECT_LE(CountOf(log, "\n") - linesBefore, 16u) << log.substr(0, 4000);
}

TEST_F(ProxyLoop, DaemonRefusesALanInterfaceItCannotSendBy) {
    const std::string key = (dir_.path / "wakeproxy.key").string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case must stop the daemon with status 2 and its message: an unknown interface, an empty
    // name, and no option at all.
    const std::vector<Case> cases = {
        {{"--lan-interface", "vt-nosuch0"}, "there is no interface vt-nosuch0"},
        {{"--lan-interface", ""}, "no LAN interface named"},
        {{}, "no LAN interface named"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--key-file",
                                      key,        "--state-dir", (dir_.path / "state").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Daemon daemon(dir_.path, args);
        EXPECT_EQ(daemon.ExitStatus(), 2) << c.message;
        EXPECT_NE(daemon.Log().find(c.message), std::string::npos) << daemon.Log();
    }
    // The loopback interface has an address: accepted.
    Daemon onLoopback(dir_.path, {"--listen", "127.0.0.1:0", "--key-file", key, "--state-dir",
                                  (dir_.path / "state").string(), "--lan-interface", "lo"});
    // The daemon logs the interface it will send by.
    EXPECT_TRUE(onLoopback.WaitForLog("LAN interface lo")) << onLoopback.Log();
}

}  // namespace
}  // namespace vantoro::proxy
