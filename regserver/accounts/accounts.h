// The console's operators as the server sees them: checking a login (name, password and,
// when the operator has one, a TOTP code) against the operator store, and bringing the
// single console password of earlier versions in as the operator "admin".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

inline constexpr std::string_view kFirstOperator = "admin";

// 1 to 64 of letters, digits, '.', '_' and '-': safe in logs, URIs and the audit log.
bool ValidOperatorName(std::string_view name);

enum class LoginVerdict {
    Accepted,
    WrongPassword,  // also an unknown name, so the answer does not tell names apart
    WrongCode,      // password right, the TOTP code missing or wrong
    CodeReused,     // password right, the code's step already taken
};

// Costs an Argon2id: call it on a worker. On success a hash made at older costs is
// replaced by one at today's.
LoginVerdict CheckLogin(OperatorStore& store, const std::string& name, std::string_view password,
                        std::string_view code, std::int64_t unixSeconds);

// On a store with no operator yet, `hash` (the earlier console password, as read from its
// file) becomes the operator "admin"'s. True when it did; false with `error` empty when
// there were operators already.
bool ImportConsolePassword(OperatorStore& store, const std::string& hash, std::int64_t now,
                           std::string& error);

}  // namespace vantoro::regserver
