// The wake protocol's fixed facts, written once: the client that arms a controller, the
// proxy controller library, the wake proxy and the registration server all read them
// from here, so the two ends of a datagram can never disagree on a size or a kind.
// docs/wake-protocol.md describes the same facts for outside programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantoro::wake {

// Keep-alive, wake and acknowledgement patterns: exactly this many characters.
inline constexpr std::size_t kPatternLength = 16;

// The pattern alphabet: digits, upper-case letters and the lower-case letters a to y.
// The draw reduces modulo 122, so 'z' never occurs and a server refuses it.
inline constexpr std::string_view kPatternAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
constexpr bool IsPatternCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'y');
}

// The keep-alive blob: kind, identifier length, identifier, then kind, pattern length and
// the pattern, padded with one zero byte to an even length.
inline constexpr std::uint8_t kIdentifierKind = 0x52;
inline constexpr std::uint8_t kKeepAliveKind = 0x12;
// Everything of a keep-alive but the identifier: the two kind-and-length pairs and the
// pattern (2 + 2 + 16).
inline constexpr std::size_t kKeepAliveOverhead = 4 + kPatternLength;
// The blob's buffer; the identifier is whatever room the rest leaves (28 bytes).
inline constexpr std::size_t kKeepAliveBufferSize = 48;
inline constexpr std::size_t kMaxIdentifierBytes = kKeepAliveBufferSize - kKeepAliveOverhead;

// The controller's acknowledgement record (kind 10 and length, 16-bit little-endian each,
// then the pattern, zero-filled) and wake record (length, then the pattern, zero-filled).
inline constexpr std::uint16_t kAckRecordKind = 10;
inline constexpr std::size_t kAckRecordSize = 68;
inline constexpr std::size_t kWakeRecordSize = 66;

// UDP ports: the server's rendezvous, the armed controller's own port, and the wake
// proxy's port for the proxy controller library.
inline constexpr std::uint16_t kServerPort = 18970;
inline constexpr std::uint16_t kClientPort = 18971;
inline constexpr std::uint16_t kProxyPort = 18972;

static_assert(kMaxIdentifierBytes == 28);
static_assert(kPatternAlphabet.size() == 61);

}  // namespace vantoro::wake
