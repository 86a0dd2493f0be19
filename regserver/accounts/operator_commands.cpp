/*
 * Carries out one operator action from the command line against a SQLite file store or, when a
 * connection string is given, a PostgreSQL store. The name is validated first (list skips this),
 * then the store is opened, then one action runs. Each change that succeeds is recorded in the
 * audit log afterwards. New passwords pass through NewHash, which wipes the plain text; a new TOTP
 * secret is printed once as a URI. Exit codes are 0 on success, 1 on failure and 2 for a bad name.
 */
#include "regserver/accounts/operator_commands.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "regserver/accounts/accounts.h"
#include "regserver/accounts/password.h"
#include "regserver/accounts/totp.h"
#include "regserver/pg/operator_store_pg.h"
#include "regserver/store/operator_store_sqlite.h"

namespace vantoro::regserver {
namespace {

// Prints the message with the program's prefix and passes the status back, so a caller can write
// return Say(...).
int Say(const std::string& message, int status) {
    std::fprintf(stderr, "vantoro-regserver: %s\n", message.c_str());
    return status;
}

// Returns nullopt when asking failed, after AskNewPassword has already said why, or when hashing
// failed. The plain password is wiped either way.
std::optional<std::string> NewHash(const std::string& name) {
    auto password = AskNewPassword("password for " + name);
    if (!password) {
        return std::nullopt;
    }
    auto hash = HashPassword(*password);
    WipeSecret(*password);
    if (!hash) {
        // The status is discarded here; only the message matters, and the caller returns 1 itself.
        Say("hashing the password failed", 1);
    }
    return hash;
}

// Changes to operators go to the audit log beside the console's logins; a failure to write
// it does not undo the change, which is already made.
void Audit(OperatorStore& store, const std::string& action, const std::string& name) {
    std::string ignored;
    // The entry's id is 0, its actor is "command line" and its time is now. Any error from the
    // store is dropped.
    store.AddAudit(
        AuditEntry{0, static_cast<std::int64_t>(std::time(nullptr)), "command line", action, name},
        ignored);
}

// Formats as "YYYY-MM-DD HH:MM UTC", so 0 gives "1970-01-01 00:00 UTC". If gmtime_r fails, the
// result is an empty string.
std::string FormatDay(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = "";
    if (::gmtime_r(&t, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    }
    return text;
}

}  // namespace

int RunOperatorCommand(const std::string& dbPath, const std::string& conninfo,
                       OperatorAction action, const std::string& name) {
    // List ignores the name, so an empty name passes for it.
    if (action != OperatorAction::List && !ValidOperatorName(name)) {
        return Say("an operator's name is 1 to 64 letters, digits, '.', '_' or '-'", 2);
    }
    std::string error;
    std::unique_ptr<OperatorStore> store;
    if (!conninfo.empty()) {
        // The connection string may hold a password: never repeated.
        store = PgOperatorStore::Open(conninfo, error);
        if (!store) {
            return Say("cannot open the PostgreSQL database: " + error, 1);
        }
    } else {
        auto sqlite = SqliteOperatorStore::Open(dbPath, error);
        if (!sqlite) {
            return Say("cannot open the database " + dbPath + ": " + error, 1);
        }
        // The opened SQLite store is moved to the heap so that both kinds of store are used
        // through the same OperatorStore pointer.
        store = std::make_unique<SqliteOperatorStore>(std::move(*sqlite));
    }
    // Shared "no such operator" message for remove, passwd and totp, exiting with 1.
    const auto missing = [&] { return Say("no operator named " + name, 1); };
    switch (action) {
        case OperatorAction::List:
            for (const StoredOperator& op : store->Operators()) {
                std::printf("%s\t%s\tadded %s\n", op.name.c_str(),
                            op.totpSecret.empty() ? "password" : "password+totp",
                            FormatDay(op.createdAt).c_str());
            }
            return 0;
        case OperatorAction::Add: {
            // Checked before the prompt so that no one types a password for a name that cannot be
            // added. Exists below still covers a name added in the meantime.
            if (store->FindOperator(name)) {
                return Say("an operator named " + name + " exists already", 1);
            }
            const auto hash = NewHash(name);
            if (!hash) {
                return 1;
            }
            StoredOperator op;
            op.name = name;
            op.passwordHash = *hash;
            op.createdAt = static_cast<std::int64_t>(std::time(nullptr));
            switch (store->AddOperator(op, error)) {
                case OperatorStore::Change::Done:
                    Audit(*store, "operator added", name);
                    return Say("operator " + name + " added", 0);
                case OperatorStore::Change::Exists:
                    return Say("an operator named " + name + " exists already", 1);
                default:
                    return Say(error, 1);
            }
        }
        case OperatorAction::Remove:
            switch (store->RemoveOperator(name, error)) {
                case OperatorStore::Change::Done:
                    Audit(*store, "operator removed", name);
                    return Say("operator " + name + " removed", 0);
                case OperatorStore::Change::Absent:
                    return missing();
                default:
                    return Say(error, 1);
            }
        case OperatorAction::Passwd: {
            // The same early check. Absent after the save still covers an operator removed in
            // between.
            if (!store->FindOperator(name)) {
                return missing();
            }
            const auto hash = NewHash(name);
            if (!hash) {
                return 1;
            }
            const auto c = store->SaveOperatorPassword(name, *hash, error);
            if (c == OperatorStore::Change::Done) {
                Audit(*store, "operator password changed", name);
                return Say("password of " + name + " changed", 0);
            }
            return c == OperatorStore::Change::Absent ? missing() : Say(error, 1);
        }
        case OperatorAction::Totp:
        case OperatorAction::TotpOff: {
            const bool on = action == OperatorAction::Totp;
            // TotpOff saves an empty secret, and CheckLogin treats an empty secret as no second
            // factor.
            std::string secret = on ? NewTotpSecret() : std::string();
            if (on && secret.empty()) {
                return Say("the system's random source failed", 1);
            }
            // One call either stores the new secret, replacing any earlier one, or clears it.
            const auto c = store->SaveOperatorTotp(name, secret, error);
            if (c != OperatorStore::Change::Done) {
                // On failure the secret is wiped without being shown, so no unusable code reaches
                // an authenticator.
                WipeSecret(secret);
                return c == OperatorStore::Change::Absent ? missing() : Say(error, 1);
            }
            Audit(*store, on ? "operator second factor set" : "operator second factor removed",
                  name);
            if (!on) {
                return Say("second factor of " + name + " removed", 0);
            }
            // Shown this once: the store keeps the secret, nothing prints it again.
            std::printf("%s\n", TotpUri(name, secret).c_str());
            WipeSecret(secret);
            return Say(
                "second factor of " + name + " set: give the line above to an authenticator app",
                0);
        }
    }
    // Reached only for an action value outside the enumeration.
    return 2;
}

}  // namespace vantoro::regserver
