// The wake controller library for computers woken by a wake proxy on their LAN: the
// same seven calls as the vendor's library, passed on as sealed messages to the proxy
// daemon, which holds the keep-alive path and sends the magic packet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/proxy/wire.h"
#include "base/wake_protocol.h"
#include "controller/proxy/settings_access.h"
#include "controller/proxy/transport.h"

#if defined(_WIN32)
#define VANTORO_EXPORT extern "C" __declspec(dllexport)
#define VANTORO_CALL __cdecl
#else
#define VANTORO_EXPORT extern "C" __attribute__((visibility("default")))
#define VANTORO_CALL
#endif

namespace vantoro::proxy {
namespace {

// A short wait, tried twice: the proxy sits on the same LAN.
constexpr int kReplyTimeoutMs = 1000;
constexpr int kAttempts = 2;

// Results of the calls besides 0 (done).
constexpr int kBadSettings = 1;
constexpr int kNoAnswer = 2;
constexpr int kBadArgument = 3;
constexpr int kRefused = 4;
// GetVantoroWakeupCode when it cannot ask.
constexpr int kCannotAskNoSettings = -1;
constexpr int kCannotAskNoAnswer = -2;

struct State {
    std::mutex mutex;
    std::optional<Settings> settings;
    std::optional<Mac> mac;
    std::optional<Ipv4Endpoint> server;
    std::vector<std::uint8_t> blob;
    std::optional<PatternBytes> ack;
    // Set once the proxy took an arming; the next wake-code question is the one after
    // the sleep, and ends that arming whatever woke the computer.
    bool armed = false;
};

State& TheState() {
    static State state;
    return state;
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<Settings> LoadSettings() {
    const std::filesystem::path path = SettingsPath();
    // The key in it opens this computer's arming at the proxy: only its owner may read it.
    if (const auto exposed = SettingsExposure(path)) {
        std::fprintf(stderr, "wake proxy library: %s %s\n", path.string().c_str(),
                     exposed->c_str());
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "wake proxy library: cannot read %s\n", path.string().c_str());
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string error;
    auto settings = ParseSettings(text.str(), error);
    if (settings && (!settings->proxy || !settings->key)) {
        error = "it needs both \"proxy = ADDRESS:PORT\" and \"key = <64 hex digits>\"";
        settings.reset();
    }
    if (!settings) {
        std::fprintf(stderr, "wake proxy library: %s: %s\n", path.string().c_str(), error.c_str());
    }
    return settings;
}

// One request and its reply: the reply must be sealed with the key, of the matching
// type, and carry this request's nonce. Each attempt is a new message, so the daemon's
// replay guard never sees the same one twice.
std::optional<Message> Ask(const Settings& settings, MessageType type,
                           const std::vector<std::uint8_t>& body) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Message request;
        request.type = type;
        request.timestamp = Now();
        request.body = body;
        const auto sealed = SealMessage(*settings.key, request);
        if (!sealed) {
            std::fprintf(stderr, "wake proxy library: the system's cipher failed\n");
            return std::nullopt;
        }
        std::optional<Message> reply;
        const auto accept = [&](std::span<const std::uint8_t> datagram) {
            auto opened = OpenMessage(*settings.key, datagram);
            if (!opened || opened->message.inReplyTo != sealed->nonce ||
                static_cast<std::uint8_t>(opened->message.type) !=
                    (static_cast<std::uint8_t>(type) | kReplyBit)) {
                return false;
            }
            reply = std::move(opened->message);
            return true;
        };
        if (ExchangeDatagram(*settings.proxy, sealed->datagram, kReplyTimeoutMs, accept)) {
            return reply;
        }
    }
    std::fprintf(stderr, "wake proxy library: the wake proxy at %s did not answer\n",
                 ToText(*settings.proxy).c_str());
    return std::nullopt;
}

std::uint16_t Le16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace
}  // namespace vantoro::proxy

using namespace vantoro::proxy;
namespace wake = vantoro::wake;

VANTORO_EXPORT int VANTORO_CALL VantoroInitSp(unsigned char* mac) {
    State& state = TheState();
    const std::lock_guard lock(state.mutex);
    state.settings = LoadSettings();
    if (!state.settings) {
        return kBadSettings;
    }
    if (mac == nullptr) {
        return kBadArgument;
    }
    state.mac.emplace();
    std::copy_n(mac, state.mac->size(), state.mac->begin());
    return Ask(*state.settings, MessageType::Hello, {}) ? 0 : kNoAnswer;
}

VANTORO_EXPORT int VANTORO_CALL VantoroSupportS5(void) {
    State& state = TheState();
    const std::lock_guard lock(state.mutex);
    if (!state.settings) {
        state.settings = LoadSettings();
    }
    return state.settings && state.settings->softOff ? 1 : 0;
}

VANTORO_EXPORT int VANTORO_CALL GetVantoroWakeupCode(void) {
    State& state = TheState();
    const std::lock_guard lock(state.mutex);
    if (!state.settings || !state.mac) {
        return kCannotAskNoSettings;
    }
    std::vector<std::uint8_t> body(state.mac->begin(), state.mac->end());
    body.push_back(state.armed ? kStatusEndsArming : kStatusOnly);
    const auto reply = Ask(*state.settings, MessageType::Status, body);
    if (!reply || reply->body.size() != 1) {
        return kCannotAskNoAnswer;
    }
    state.armed = false;
    return reply->body[0];
}

// The records are sockaddr_in: family, port and address in network order.
VANTORO_EXPORT int VANTORO_CALL VantoroKAP(const void* server, const void* client, int, int,
                                           const unsigned char* blob, int length) {
    (void)client;
    State& state = TheState();
    const std::lock_guard lock(state.mutex);
    state.server.reset();
    state.blob.clear();
    state.ack.reset();
    if (server == nullptr || blob == nullptr || length <= 0 ||
        length > static_cast<int>(wake::kKeepAliveBufferSize)) {
        return kBadArgument;
    }
    const auto* record = static_cast<const unsigned char*>(server);
    Ipv4Endpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>((record[2] << 8) | record[3]);
    std::copy_n(record + 4, 4, endpoint.address.begin());
    if (Le16(record) != 2 || endpoint.port == 0) {
        return kBadArgument;
    }
    state.server = endpoint;
    state.blob.assign(blob, blob + length);
    return 0;
}

// The acknowledgement record (wake::kAckRecordSize bytes): its kind and the pattern's
// length, both 16-bit little-endian, then the pattern; all zero when no acknowledgement
// was asked for.
VANTORO_EXPORT int VANTORO_CALL VantoroAckPkt(const unsigned char* record) {
    State& state = TheState();
    const std::lock_guard lock(state.mutex);
    state.ack.reset();
    if (record == nullptr) {
        return kBadArgument;
    }
    if (Le16(record) == wake::kAckRecordKind && Le16(record + 2) == wake::kPatternLength) {
        state.ack.emplace();
        std::copy_n(record + 4, wake::kPatternLength, state.ack->begin());
    }
    return 0;
}

// The wake record (wake::kWakeRecordSize bytes): the pattern's length, 16-bit
// little-endian, then the wake pattern. The last record of an arming: the whole set goes
// to the proxy now.
VANTORO_EXPORT int VANTORO_CALL VantoroWP(const unsigned char* record) {
    State& state = TheState();
    const std::lock_guard lock(state.mutex);
    if (record == nullptr || Le16(record) != wake::kPatternLength) {
        return kBadArgument;
    }
    if (!state.settings || !state.mac || !state.server) {
        return kBadSettings;
    }
    ArmRequest request;
    request.mac = *state.mac;
    request.server = *state.server;
    request.blob = state.blob;
    request.ack = state.ack;
    std::copy_n(record + 2, wake::kPatternLength, request.wake.begin());
    const auto reply = Ask(*state.settings, MessageType::Arm, EncodeArm(request));
    if (!reply) {
        return kNoAnswer;
    }
    state.armed = reply->body.size() == 1 && reply->body[0] == kArmAccepted;
    return state.armed ? 0 : kRefused;
}

// The proxy does not take part in the computer's own address lease.
VANTORO_EXPORT int VANTORO_CALL VantoroSetDHCPTimeout(int) {
    return 0;
}
