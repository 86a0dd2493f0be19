#include "regserver/accounts/accounts.h"

#include <sodium.h>

#include "regserver/accounts/password.h"
#include "regserver/accounts/totp.h"

namespace vantoro::regserver {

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
                        std::string_view code, std::int64_t unixSeconds, std::string* stamp) {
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
        const TotpVerdict verdict = ClaimTotpCode(store, name, op->totpSecret, code, unixSeconds);
        if (verdict == TotpVerdict::WrongCode) {
            return LoginVerdict::WrongCode;
        }
        if (verdict == TotpVerdict::Reused) {
            return LoginVerdict::CodeReused;
        }
    }
    if (PasswordNeedsRehash(op->passwordHash)) {
        if (const auto fresh = HashPassword(password)) {
            std::string error;
            store.ReplaceOperatorHash(name, op->passwordHash, *fresh, error);
        }
    }
    if (stamp != nullptr) {
        *stamp = op->stamp;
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
