// Time-based one-time codes for the console's second factor: HMAC-SHA1 over the count of
// 30-second steps since 1970, six digits, as authenticator apps make them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr std::size_t kTotpSecretBytes = 20;  // 160 bits

// The counter-based code of `key` at `counter`, `digits` long with leading zeros.
std::string HotpCode(std::string_view key, std::uint64_t counter, int digits = 6);

// The time step `unixSeconds` falls in.
std::int64_t TotpStep(std::int64_t unixSeconds);

// The code of `key` at `unixSeconds`.
std::string TotpCode(std::string_view key, std::int64_t unixSeconds, int digits = 6);

// The step whose six-digit code `code` is, among the one of `unixSeconds` and its two
// neighbours (clocks drift); std::nullopt when none matches.
std::optional<std::int64_t> MatchTotp(std::string_view key, std::string_view code,
                                      std::int64_t unixSeconds);

enum class TotpVerdict { Accepted, WrongCode, Reused };

// Whether `code` is `name`'s code now (MatchTotp over `secret`), and its step is claimed in
// `store` for this login alone: a code seen once, by anyone, is not taken again.
TotpVerdict ClaimTotpCode(OperatorStore& store, const std::string& name, std::string_view secret,
                          std::string_view code, std::int64_t unixSeconds);

// RFC 4648 base32, upper case, without padding, as authenticator apps take secrets.
std::string Base32(std::string_view bytes);

// A fresh secret from the system's random source; empty when it fails.
std::string NewTotpSecret();

// The otpauth:// URI an authenticator app takes (as a QR code or typed in).
std::string TotpUri(std::string_view operatorName, std::string_view secret);

}  // namespace vantoro::regserver
