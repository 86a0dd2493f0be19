// Patterns, bodies and controller records of one arming run.
//
// The server and the controller must receive the very same identifier bytes and
// pattern characters, so every byte of the records is laid out here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/wake_protocol.h"
#include "registration/registration.h"

namespace vantoro {

// Every platform supplies numbers from its cryptographic generator, 0 to 32767 (the
// range the pattern draw reduces modulo 122). The patterns are the secrets that let a
// server wake this computer, so a predictable generator is never acceptable here.
// std::nullopt when the generator failed; nothing is then armed with weak patterns.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual std::optional<int> Next15() = 0;
};

// The operating system's cryptographic generator (getrandom, BCryptGenRandom).
RandomSource& SystemRandom();

// The client's names for the wake protocol's sizes.
inline constexpr std::size_t kPatternLength = wake::kPatternLength;
inline constexpr std::size_t kKapBufSize = wake::kKeepAliveBufferSize;
inline constexpr std::size_t kWapSize = wake::kAckRecordSize;
inline constexpr std::size_t kWinfoSize = wake::kWakeRecordSize;
inline constexpr std::size_t kMaxIdentifierBytes = wake::kMaxIdentifierBytes;

using Pattern = std::array<std::uint8_t, kPatternLength>;

struct ArmingRecords {
    RegistrationBody body;
    std::array<std::uint8_t, kKapBufSize> kapBuf{};
    int kapi = 0;  // blob length, always even
    std::array<std::uint8_t, kWapSize> wap{};
    std::array<std::uint8_t, kWinfoSize> winfo{};
};

enum class BuildStatus {
    Ok,
    IdentifierTooLong,  // more than 28 bytes: the keep-alive blob cannot hold it
    NoRandomness,       // the generator failed; nothing was built
};

// Fills `out` with 16 characters of 0-9, A-Z, a-y drawn from `source`.
bool DrawPattern(RandomSource& source, Pattern& out);

// Draws keep-alive, wake and (when `ackPattern`) acknowledgement patterns, in that
// order, and builds the body, the keep-alive blob and both controller records.
// On any status but Ok, `out` is left all zero.
BuildStatus BuildArmingRecords(std::span<const std::uint8_t> identifier, bool ackPattern,
                               RandomSource& source, ArmingRecords& out);

// "RID=" + identifier. Refuses (false, body left zero) an identifier over 28 bytes.
bool BuildWithdrawalBody(std::span<const std::uint8_t> identifier, RegistrationBody& out);

}  // namespace vantoro
