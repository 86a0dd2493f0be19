// The messages between the proxy controller library and the wake proxy daemon, the
// settings file both read, and the guard against stale and replayed messages. Written
// once for both systems; the cipher sits behind the seam in aead.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_protocol.h"

namespace vantoro::proxy {

inline constexpr std::uint16_t kDefaultProxyPort = wake::kProxyPort;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kPatternSize = wake::kPatternLength;
inline constexpr std::size_t kMaxBlobSize = wake::kKeepAliveBufferSize;
// Seconds a message's timestamp may differ from the receiver's clock.
inline constexpr std::int64_t kClockWindowSeconds = 60;

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Mac = std::array<std::uint8_t, 6>;
using PatternBytes = std::array<std::uint8_t, kPatternSize>;

struct Ipv4Endpoint {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
    bool operator==(const Ipv4Endpoint&) const = default;
};

std::string ToText(const Ipv4Endpoint& endpoint);
std::string ToText(const Mac& mac);
// "A.B.C.D:PORT", port 0 allowed only when `allowPortZero`.
std::optional<Ipv4Endpoint> ParseEndpoint(std::string_view text, bool allowPortZero = false);

// ---- settings (wakeproxy.conf, and the daemon's key file) ----

struct Settings {
    std::optional<Ipv4Endpoint> proxy;
    std::optional<Key> key;
    // Magic-packet wake from soft-off works on most adapters; a setting may say otherwise.
    bool softOff = true;
};

// Lines "proxy = ADDRESS:PORT", "key = <64 hex digits>", "soft-off = yes|no"; "#" starts
// a comment. Anything else is an error: nullopt and `error` says which line and why.
std::optional<Settings> ParseSettings(std::string_view text, std::string& error);

// ---- messages ----

enum class MessageType : std::uint8_t {
    Hello = 1,
    Arm = 2,
    Status = 3,
    HelloReply = 0x81,
    ArmReply = 0x82,
    StatusReply = 0x83,
};

inline constexpr std::uint8_t kReplyBit = 0x80;

// What the proxy answers to Status: what woke the computer since it was armed.
inline constexpr std::uint8_t kWakeNothing = 0;
inline constexpr std::uint8_t kWakeByServer = 1;
// The status question's last byte: 1 when the computer asks after its own sleep, so the
// arming ends whatever woke it (a person, a timer); 0 for a plain question.
inline constexpr std::uint8_t kStatusOnly = 0;
inline constexpr std::uint8_t kStatusEndsArming = 1;
// What the proxy answers to Arm.
inline constexpr std::uint8_t kArmAccepted = 0;
inline constexpr std::uint8_t kArmRefused = 1;

struct Message {
    MessageType type = MessageType::Hello;
    std::int64_t timestamp = 0;  // seconds since 1970, the sender's clock
    Nonce inReplyTo{};           // the request's nonce in a reply; zero in a request
    std::vector<std::uint8_t> body;
};

struct Sealed {
    Nonce nonce{};
    std::vector<std::uint8_t> datagram;
};

// Encrypts and authenticates `message` under a fresh random nonce. nullopt when the
// system's generator or cipher failed.
std::optional<Sealed> SealMessage(const Key& key, const Message& message);

struct Opened {
    Nonce nonce{};
    Message message;
};

// nullopt for anything that is not a whole message sealed with `key`.
std::optional<Opened> OpenMessage(const Key& key, std::span<const std::uint8_t> datagram);

struct ArmRequest {
    Mac mac{};
    Ipv4Endpoint server;
    std::vector<std::uint8_t> blob;
    std::optional<PatternBytes> ack;
    PatternBytes wake{};
};

std::vector<std::uint8_t> EncodeArm(const ArmRequest& request);
std::optional<ArmRequest> DecodeArm(std::span<const std::uint8_t> body);

// ---- the receiver's guard ----

enum class Verdict { Accepted, Stale, Replayed, Busy };
const char* VerdictText(Verdict verdict);

// Accepts a message once: its timestamp within the clock window of `now`, its nonce not
// seen before. Nonces are remembered for as long as their timestamp could still pass.
class ReplayGuard {
  public:
    explicit ReplayGuard(std::size_t capacity = 65536) : capacity_(capacity) {}
    Verdict Check(const Nonce& nonce, std::int64_t timestamp, std::int64_t now);
    std::size_t Remembered() const { return seen_.size(); }
    // The nonces it holds, with their timestamps, and one taken back from a saved copy:
    // a restarted receiver must still refuse what it accepted before.
    const std::map<Nonce, std::int64_t>& Seen() const { return seen_; }
    void Remember(const Nonce& nonce, std::int64_t timestamp) { seen_.emplace(nonce, timestamp); }

  private:
    std::size_t capacity_;
    std::map<Nonce, std::int64_t> seen_;
};

// Byte comparison whose time does not depend on where the bytes differ.
bool EqualInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

std::string ToHex(std::span<const std::uint8_t> bytes);

}  // namespace vantoro::proxy
