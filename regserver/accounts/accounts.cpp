/*
 * Checks console logins against the operator store and seeds the first operator. CheckLogin
 * validates the name, looks it up, verifies the Argon2id password and, only for an operator with a
 * TOTP secret, matches the code and claims its time step once. Last of all, it re-hashes a
 * password stored at outdated costs. ImportConsolePassword writes only to a store that holds no
 * operators yet.
 */
#include "regserver/accounts/accounts.h"

#include <sodium.h>

#include "regserver/accounts/password.h"
#include "regserver/accounts/totp.h"

namespace vantoro::regserver {

// Plain comparisons admit only those ASCII bytes; a byte at 0x80 or above matches no range,
// whether char is signed or not.
bool ValidOperatorName(std::string_view name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

LoginVerdict CheckLogin(OperatorStore& store, const std::string& name, std::string_view password,
                        std::string_view code, std::int64_t unixSeconds) {
    // An invalid name never reaches the store and is answered exactly like an unknown one.
    const auto op = ValidOperatorName(name) ? store.FindOperator(name) : std::nullopt;
    if (!op) {
        // An unknown name costs what a known one does.
        static const std::optional<std::string> decoy = HashPassword("decoy");
        if (decoy) {
            VerifyPassword(*decoy, password);
        }
        return LoginVerdict::WrongPassword;
    }
    if (!VerifyPassword(op->passwordHash, password)) {
        return LoginVerdict::WrongPassword;
    }
    if (!op->totpSecret.empty()) {
        const auto step = MatchTotp(op->totpSecret, code, unixSeconds);
        if (!step) {
            return LoginVerdict::WrongCode;
        }
        std::string error;
        // Any result other than Done, including a store error, is reported as a reused code.
        if (store.ClaimTotpStep(name, *step, error) != OperatorStore::Change::Done) {
            return LoginVerdict::CodeReused;
        }
    }
    // A failed re-hash or save is ignored, and the login is still accepted.
    if (PasswordNeedsRehash(op->passwordHash)) {
        if (const auto fresh = HashPassword(password)) {
            std::string error;
            store.SaveOperatorPassword(name, *fresh, error);
        }
    }
    return LoginVerdict::Accepted;
}

bool ImportConsolePassword(OperatorStore& store, const std::string& hash, std::int64_t now,
                           std::string& error) {
    if (!store.Operators().empty()) {
        return false;
    }
    StoredOperator admin;
    admin.name = std::string(kFirstOperator);
    admin.passwordHash = hash;
    admin.createdAt = now;
    return store.AddOperator(admin, error) == OperatorStore::Change::Done;
}

}  // namespace vantoro::regserver
