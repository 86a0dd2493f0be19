/*
 * Answers one form body: the body is parsed, a registration of an identifier the store lacks is
 * first checked against the caps, then stored with the client's address, and a withdrawal removes
 * the row. Each path writes one log line and returns status and text. The caps are told of each
 * change only after the store reports it.
 */
#include "regserver/registration_handler.h"

#include <variant>

#include "regserver/form.h"

namespace vantoro::regserver {

Answer HandleForm(std::string_view body, const std::string& peer, MachineStore& store, Log& log,
                  RegistrationCaps* caps, const std::string& source) {
    // The checks below take Malformed, then Registration, so the closing std::get<Withdrawal> only
    // ever sees the last alternative.
    const Form form = ParseForm(body);
    if (const auto* bad = std::get_if<Malformed>(&form)) {
        log.Write(peer + " POST /wowinfo.php -> 400 " + EscapeForLog(bad->reason));
        return {400, bad->reason, {}};
    }
    std::string error;
    if (const auto* reg = std::get_if<Registration>(&form)) {
        // Every outcome's log line starts with this: the peer and the escaped identifier, plus "
        // ack" when AKP came and " overwrite" for any appended "&OW=1".
        const std::string what = peer + " register id=\"" + EscapeForLog(reg->id) + "\"" +
                                 (reg->akp ? " ack" : "") + (reg->overwrites ? " overwrite" : "");
        // An identifier already held is no new registration: its overwrite (or IDExist)
        // never meets the caps.
        if (caps != nullptr && !store.Find(reg->id)) {
            // Refused once the total or this address's count has reached its limit; the store is
            // never touched.
            if (auto refusal = caps->Check(source)) {
                log.Write(what + " -> " + std::to_string(refusal->status) + " " + refusal->text);
                return *refusal;
            }
        }
        // A copy, so the client's address is stored with the row while the parsed form stays
        // const.
        Registration kept = *reg;
        kept.source = source;
        switch (store.Register(kept, error)) {
            case MachineStore::Outcome::Stored:
                // Stored adds to the total and to this address; Replaced only moves the
                // identifier's count to this address.
                if (caps != nullptr) {
                    caps->Stored(source, reg->id);
                }
                log.Write(what + " -> Success (stored)");
                return {200, "Success", {}};
            case MachineStore::Outcome::Replaced:
                if (caps != nullptr) {
                    caps->Replaced(source, reg->id);
                }
                log.Write(what + " -> Success (replaced)");
                return {200, "Success", {}};
            case MachineStore::Outcome::Exists:
                log.Write(what + " -> IDExist");
                return {200, "IDExist", {}};
            // The store's error goes only to the log; the client sees the generic refusal.
            default:
                log.Write(what + " -> not stored: " + error);
                return {500, "Server error: the registration was not stored", {}};
        }
    }
    const auto& withdrawal = std::get<Withdrawal>(form);
    const std::string what = peer + " withdraw id=\"" + EscapeForLog(withdrawal.id) + "\"";
    switch (store.Withdraw(withdrawal.id, error)) {
        case MachineStore::Outcome::Removed:
            // Lowers the total and this identifier's address count.
            if (caps != nullptr) {
                caps->Removed(withdrawal.id);
            }
            log.Write(what + " -> Success (removed)");
            return {200, "Success", {}};
        case MachineStore::Outcome::Absent:
            // Idempotent: a retried withdrawal whose first answer was lost must not put an
            // error in front of the user.
            log.Write(what + " -> Success (was not registered)");
            return {200, "Success", {}};
        default:
            log.Write(what + " -> not removed: " + error);
            return {500, "Server error: the registration was not removed", {}};
    }
}

}  // namespace vantoro::regserver
