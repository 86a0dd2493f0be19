// The proxy VantoroDLL.dll under Wine: its settings file beside the DLL, its Winsock
// exchange and BCrypt seal against a stand-in proxy on loopback that speaks the same
// sealed messages (the message format and its cipher come from this build too).
#include <windows.h>
#include <winsock2.h>
// After windows.h, which declares what it needs.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arming/records.h"
#include "base/proxy/wire.h"
#include "base/wake_protocol.h"
#include "base/win32/unique_handle.h"
#include "controller/controller.h"

namespace vantoro::proxy {
namespace {

namespace fs = std::filesystem;

// Written into the settings text and parsed back by KeyFrom for the proxy, so both ends seal with
// the same key.
const char* const kKeyHex = "4f1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f1";
constexpr MacAddress kMac{0x02, 0x42, 0xc6, 0x33, 0x64, 0x0b};

// Feeds a one-line settings text to ParseSettings so the key is read exactly as the library's
// settings are; hex must be a key ParseSettings accepts, since both results are dereferenced
// directly.
Key KeyFrom(const char* hex) {
    std::string error;
    return *ParseSettings(std::string("key = ") + hex, error)->key;
}

// Seconds since the Unix epoch, used as each reply's timestamp.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Answers Hello, records Arm, answers Status with `wakeCode`, all sealed with `key`.
class StandInProxy {
  public:
    // Takes its own Winsock reference, binds an ephemeral loopback port and starts serving at
    // once, so Port is valid as soon as the constructor returns.
    explicit StandInProxy(const Key& key) : key_(key) {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_.Reset(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
        int size = sizeof(local);
        getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
        // A 100 ms receive timeout lets Serve notice stop_ within about that long.
        DWORD timeout = 100;
        setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof(timeout));
        thread_ = std::thread([this] { Serve(); });
    }
    StandInProxy(const StandInProxy&) = delete;
    StandInProxy& operator=(const StandInProxy&) = delete;
    // Order matters: the thread is stopped and joined before the socket it reads is closed, and
    // the socket is closed before WSACleanup.
    ~StandInProxy() {
        stop_ = true;
        thread_.join();
        // Closed before Winsock is let go.
        socket_.Reset();
        WSACleanup();
    }
    std::uint16_t Port() const { return port_; }
    // Read by the tests while Serve updates them from its own thread.
    std::atomic<int> hellos{0};
    std::atomic<int> arms{0};
    // The byte sent as the body of each reply to a message that is neither Hello nor Arm; tests
    // change it between calls.
    std::atomic<std::uint8_t> wakeCode{0};
    // Returns a copy taken under the lock; empty until an Arm arrives, and an Arm that fails to
    // decode also leaves it empty.
    std::optional<ArmRequest> LastArm() {
        const std::lock_guard lock(mutex_);
        return arm_;
    }

  private:
    void Serve() {
        std::array<std::uint8_t, 2048> buffer{};
        while (!stop_) {
            sockaddr_in from{};
            int size = sizeof(from);
            const int got = recvfrom(socket_.get(), reinterpret_cast<char*>(buffer.data()),
                                     static_cast<int>(buffer.size()), 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
            // Timeouts and errors bring no data; the loop just checks stop_ again.
            if (got <= 0) continue;
            const auto opened =
                OpenMessage(key_, std::span(buffer.data(), static_cast<std::size_t>(got)));
            // A datagram that does not open with key_ gets no reply, so a client holding another
            // key hears nothing back.
            if (!opened) continue;
            Message reply;
            reply.timestamp = Now();
            // The reply quotes the request's nonce and sets kReplyBit on the request's type, so a
            // Hello comes back as Hello with that bit set.
            reply.inReplyTo = opened->nonce;
            reply.type = static_cast<MessageType>(static_cast<std::uint8_t>(opened->message.type) |
                                                  kReplyBit);
            if (opened->message.type == MessageType::Hello) {
                ++hellos;
            } else if (opened->message.type == MessageType::Arm) {
                // arm_ is written under the same lock LastArm takes.
                const std::lock_guard lock(mutex_);
                ++arms;
                arm_ = DecodeArm(opened->message.body);
                // Accepted only when the body decodes as an Arm.
                reply.body = {arm_ ? kArmAccepted : kArmRefused};
            } else {
                reply.body = {wakeCode.load()};
            }
            // Sealed with the same key and sent back to the address the request came from.
            const auto sealed = SealMessage(key_, reply);
            sendto(socket_.get(), reinterpret_cast<const char*>(sealed->datagram.data()),
                   static_cast<int>(sealed->datagram.size()), 0, reinterpret_cast<sockaddr*>(&from),
                   size);
        }
    }

    Key key_;
    UniqueSocket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<ArmRequest> arm_;
    std::thread thread_;
};

// Writes `text` to `path`, created with an access list of its own (nothing inherited):
// full access for this account, and `rights` for Everyone when asked. Wine keeps no list
// as set; it turns one into the file's Unix mode and shows Everyone for "other", so the
// list read back must name Everyone exactly when asked. Empty when so, else what failed.
std::string WriteWithAccess(const fs::path& path, const std::string& text, ACCESS_MASK everyone) {
    // Each failure returns the step's name and the Windows error code, so a failed assertion shows
    // where it stopped.
    const auto failed = [](const char* step) {
        return std::string(step) + " failed: " + std::to_string(GetLastError());
    };
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        return failed("OpenProcessToken");
    }
    const UniqueHandle token(rawToken);
    // DWORD storage keeps the TOKEN_USER aligned; 256 DWORDs give 1024 bytes for it and the user
    // SID.
    std::vector<DWORD> user(256);
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, user.data(),
                             static_cast<DWORD>(user.size() * sizeof(DWORD)), &size)) {
        return failed("GetTokenInformation");
    }
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // 512 DWORDs give the list 2048 bytes, room for at most two allowed entries built here.
    std::vector<DWORD> storage(512);
    auto* acl = reinterpret_cast<ACL*>(storage.data());
    BYTE world[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof world;
    // Everyone's entry is added only when rights were asked for; with 0 the list grants this
    // account alone.
    if (!CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize) ||
        !InitializeAcl(acl, static_cast<DWORD>(storage.size() * sizeof(DWORD)), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, self) ||
        (everyone != 0 && !AddAccessAllowedAce(acl, ACL_REVISION, everyone, world))) {
        return failed("building the access list");
    }
    SECURITY_DESCRIPTOR descriptor{};
    // SE_DACL_PROTECTED stops entries being inherited from the parent folder, so the list is
    // exactly the one built here.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorOwner(&descriptor, self, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return failed("building the security descriptor");
    }
    // CREATE_NEW fails on an existing file, so an earlier copy is deleted first; creating the file
    // is what applies the descriptor.
    DeleteFileW(path.c_str());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file ||
        !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        return failed("writing the file");
    }
    // Read back by name because what counts is the list Wine kept, not the one asked for.
    PACL back = nullptr;
    PSECURITY_DESCRIPTOR kept = nullptr;
    const DWORD got = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &back, nullptr, &kept);
    if (got != ERROR_SUCCESS) {
        return "GetNamedSecurityInfoW failed: " + std::to_string(got);
    }
    // No list at all grants everyone everything, so it counts as naming Everyone.
    bool namesEveryone = back == nullptr;
    // Any allowed entry for the Everyone SID counts, whatever rights it carries.
    for (DWORD i = 0; back != nullptr && i < back->AceCount; ++i) {
        void* entry = nullptr;
        if (GetAce(back, i, &entry) &&
            static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, world)) {
            namesEveryone = true;
        }
    }
    LocalFree(kept);
    // Succeeds only when Everyone appears exactly when rights were asked for.
    if (namesEveryone != (everyone != 0)) {
        return std::string("the list read back ") + (namesEveryone ? "names" : "lacks") +
               " Everyone";
    }
    return {};
}

class ProxyDll : public testing::Test {
  protected:
    void SetUp() override {
        // One folder per process, so concurrent test processes never share a DLL copy or settings
        // file.
        dir_ = fs::temp_directory_path() / ("proxydll-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(dir_);
        // The library reads wakeproxy.conf beside itself, so it is loaded from this folder where
        // each test writes its settings.
        fs::copy_file(VANTORO_PROXY_DLL, dir_ / "VantoroDLL.dll",
                      fs::copy_options::overwrite_existing);
        controller_ = LoadControllerFrom((dir_ / "VantoroDLL.dll").string(), &missing_);
        // Any name reported missing fails the test at setup.
        ASSERT_TRUE(missing_.empty()) << missing_;
    }
    void TearDown() override {
        // Released first so the DLL is no longer loaded when its folder is removed.
        controller_.reset();
        std::error_code ignored;
        // Errors are ignored so cleanup never fails a test that passed.
        fs::remove_all(dir_, ignored);
    }
    // Readable by this account only, as the library requires of a file holding the key.
    void WriteSettings(const std::string& text) {
        ASSERT_EQ(WriteWithAccess(dir_ / "wakeproxy.conf", text, 0), "");
    }

    fs::path dir_;
    std::string missing_;
    std::unique_ptr<Controller> controller_;
};

TEST_F(ProxyDll, ArmsTheProxyWithTheRecordsAndReportsItsWakeCode) {
    StandInProxy proxy(KeyFrom(kKeyHex));
    // A comment line is allowed in the settings; the proxy line names the port the proxy actually
    // bound.
    WriteSettings("# beside the DLL\nproxy = 127.0.0.1:" + std::to_string(proxy.Port()) +
                  "\nkey = " + kKeyHex + "\n");
    // InitSp must have sent a Hello that the proxy answered.
    ASSERT_EQ(controller_->InitSp(kMac), 0);
    EXPECT_GE(proxy.hellos.load(), 1);
    // With no soft-off line SupportS5 gives 1; the key-mismatch test shows soft-off = no gives 0.
    EXPECT_EQ(controller_->SupportS5(), 1);

    ArmingRecords records;
    const std::string id = "den-pc";
    ASSERT_EQ(
        BuildArmingRecords(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()),
                           true, SystemRandom(), records),
        BuildStatus::Ok);
    const EndpointRecord server = MakeEndpoint({203, 0, 113, 7}, 18970);
    const EndpointRecord client = MakeEndpoint({198, 51, 100, 10}, 18971);
    EXPECT_EQ(controller_->KAP(server, client, 0, 1, records.kapBuf, records.kapi), 0);
    EXPECT_EQ(controller_->AckPkt(records.wap), 0);
    EXPECT_EQ(controller_->WP(records.winfo), 0);
    const auto arm = proxy.LastArm();
    ASSERT_TRUE(arm);
    EXPECT_EQ(ToText(arm->mac), "02:42:c6:33:64:0b");
    EXPECT_EQ(ToText(arm->server), "203.0.113.7:18970");
    // The blob in the Arm is exactly the first kapi bytes of kapBuf.
    EXPECT_EQ(arm->blob, std::vector<std::uint8_t>(records.kapBuf.begin(),
                                                   records.kapBuf.begin() + records.kapi));
    ASSERT_TRUE(arm->ack);
    // The acknowledgement is the wap bytes after its 4-byte header, and the wake pattern the winfo
    // bytes after its 2-byte length.
    EXPECT_TRUE(std::equal(arm->ack->begin(), arm->ack->end(), records.wap.begin() + 4));
    EXPECT_TRUE(std::equal(arm->wake.begin(), arm->wake.end(), records.winfo.begin() + 2));

    EXPECT_EQ(controller_->GetWakeupCode(), 0);
    // The next reply carries 1, and GetWakeupCode passes it through.
    proxy.wakeCode = 1;
    EXPECT_EQ(controller_->GetWakeupCode(), 1);
}

// The library reads the controller's records by the wake protocol's sizes and kinds: an
// acknowledgement record of another kind or length arms without an acknowledgement, and
// a wake record of another length arms nothing.
TEST_F(ProxyDll, RecordsAreReadByTheWakeProtocol) {
    StandInProxy proxy(KeyFrom(kKeyHex));
    WriteSettings("proxy = 127.0.0.1:" + std::to_string(proxy.Port()) + "\nkey = " + kKeyHex +
                  "\n");
    ASSERT_EQ(controller_->InitSp(kMac), 0);
    // 16 characters each and distinct, so the ack and wake fields cannot be mistaken for each
    // other in the checks.
    const std::string ack = "WXYZabcdefghijky";
    const std::string wakePattern = "GHIJKLMNOPQRSTUV";
    using AckRecord = std::array<std::uint8_t, wake::kAckRecordSize>;
    using WakeRecord = std::array<std::uint8_t, wake::kWakeRecordSize>;
    // Kind and length go little-endian into bytes 0 to 3 and the pattern from byte 4; a length of
    // 16, say, becomes bytes 0x10 then 0x00.
    const auto ackRecord = [&](std::size_t kind, std::size_t length) {
        AckRecord record{};
        record[0] = static_cast<std::uint8_t>(kind & 0xFF);
        record[1] = static_cast<std::uint8_t>(kind >> 8);
        record[2] = static_cast<std::uint8_t>(length & 0xFF);
        record[3] = static_cast<std::uint8_t>(length >> 8);
        std::copy(ack.begin(), ack.end(), record.begin() + 4);
        return record;
    };
    // The length goes little-endian into bytes 0 and 1 and the pattern from byte 2.
    const auto wakeRecord = [&](std::size_t length) {
        WakeRecord record{};
        record[0] = static_cast<std::uint8_t>(length & 0xFF);
        record[1] = static_cast<std::uint8_t>(length >> 8);
        std::copy(wakePattern.begin(), wakePattern.end(), record.begin() + 2);
        return record;
    };
    struct Case {
        const char* what;
        AckRecord ack;
        WakeRecord wake;
        bool armed;
        bool withAck;
    };
    const std::vector<Case> cases = {
        {"both as the protocol says", ackRecord(wake::kAckRecordKind, wake::kPatternLength),
         wakeRecord(wake::kPatternLength), true, true},
        {"no acknowledgement asked for", AckRecord{}, wakeRecord(wake::kPatternLength), true,
         false},
        {"an acknowledgement of another kind",
         ackRecord(wake::kAckRecordKind + 1, wake::kPatternLength),
         wakeRecord(wake::kPatternLength), true, false},
        {"an acknowledgement of another length",
         ackRecord(wake::kAckRecordKind, wake::kPatternLength - 1),
         wakeRecord(wake::kPatternLength), true, false},
        {"a wake record of another length", ackRecord(wake::kAckRecordKind, wake::kPatternLength),
         wakeRecord(wake::kPatternLength + 1), false, false},
    };
    // One set of keep-alive records serves every case; only the ack and wake records change.
    ArmingRecords records;
    const std::string id = "den-pc";
    ASSERT_EQ(
        BuildArmingRecords(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()),
                           true, SystemRandom(), records),
        BuildStatus::Ok);
    const EndpointRecord server = MakeEndpoint({203, 0, 113, 7}, wake::kServerPort);
    const EndpointRecord client = MakeEndpoint({198, 51, 100, 10}, wake::kClientPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted per case so a refused wake record can be shown to send nothing to the proxy.
        const int armsBefore = proxy.arms.load();
        ASSERT_EQ(controller_->KAP(server, client, 0, 1, records.kapBuf, records.kapi), 0);
        EXPECT_EQ(controller_->AckPkt(c.ack), 0);
        const int result = controller_->WP(c.wake);
        if (!c.armed) {
            EXPECT_NE(result, 0);
            // A wake record of the wrong length makes WP fail before any Arm reaches the proxy.
            EXPECT_EQ(proxy.arms.load(), armsBefore);
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(proxy.arms.load(), armsBefore + 1);
        const auto arm = proxy.LastArm();
        ASSERT_TRUE(arm);
        EXPECT_EQ(std::string(arm->wake.begin(), arm->wake.end()), wakePattern);
        ASSERT_EQ(arm->ack.has_value(), c.withAck);
        if (c.withAck) {
            EXPECT_EQ(std::string(arm->ack->begin(), arm->ack->end()), ack);
        }
    }
}

TEST_F(ProxyDll, AProxyWithAnotherKeyOrNoSettingsMeansInitSpRefuses) {
    // The proxy holds a different key from the settings file, so it cannot open the Hello and
    // never answers.
    StandInProxy proxy(KeyFrom("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    WriteSettings("proxy = 127.0.0.1:" + std::to_string(proxy.Port()) + "\nkey = " + kKeyHex +
                  "\n");
    EXPECT_NE(controller_->InitSp(kMac), 0);
    // After the refused InitSp, GetWakeupCode reports a negative value rather than 0 or 1.
    EXPECT_LT(controller_->GetWakeupCode(), 0);
    EXPECT_EQ(proxy.hellos.load(), 0);

    // With no settings file at all InitSp refuses too.
    fs::remove(dir_ / "wakeproxy.conf");
    EXPECT_NE(controller_->InitSp(kMac), 0);
    WriteSettings("proxy = 127.0.0.1:" + std::to_string(proxy.Port()) + "\nkey = " + kKeyHex +
                  "\nsoft-off = no\n");
    // soft-off = no makes SupportS5 report 0, read here without a new InitSp.
    EXPECT_EQ(controller_->SupportS5(), 0);
}

// Through the file's own access list as Wine keeps it (Everyone only; the other groups'
// entries are checked on lists built in memory, in settings_access_test.cpp).
TEST_F(ProxyDll, ASettingsFileEveryoneCanReadIsRefusedSayingWhy) {
    StandInProxy proxy(KeyFrom(kKeyHex));
    struct Case {
        ACCESS_MASK everyone;
        bool refused;
    };
    const std::vector<Case> cases = {
        {GENERIC_READ, true}, {FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, true}, {0, false}};
    int asked = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(WriteWithAccess(dir_ / "wakeproxy.conf",
                                  "proxy = 127.0.0.1:" + std::to_string(proxy.Port()) +
                                      "\nkey = " + kKeyHex + "\n",
                                  c.everyone),
                  "");
        // stderr is captured to check the reason printed with a refusal.
        testing::internal::CaptureStderr();
        const int result = controller_->InitSp(kMac);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result != 0, c.refused) << std::hex << c.everyone << ": " << said;
        EXPECT_EQ(said.find("wakeproxy.conf can be read by Everyone, and it holds the key") !=
                      std::string::npos,
                  c.refused)
            << said;
        // Counts the files accepted so far, each of which should bring exactly one Hello.
        asked += c.refused ? 0 : 1;
        // A refused file is never acted on: the proxy hears only from the private one.
        EXPECT_EQ(proxy.hellos.load(), asked) << std::hex << c.everyone;
    }
}

}  // namespace
}  // namespace vantoro::proxy
