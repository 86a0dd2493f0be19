#include "regserver/registrations/registration_handler.h"

#include <optional>
#include <variant>

#include "regserver/registrations/form.h"

namespace vantoro::regserver {
namespace {

constexpr const char* kNotStored = "Server error: the registration was not stored";
constexpr const char* kNotRemoved = "Server error: the registration was not removed";

// One form's answer while its group is open: final unless it touched the store, which
// the commit still has to confirm.
struct Provisional {
    Answer answer;
    std::string what;                  // the log line's start: who asked what
    std::string outcome;               // the log line's end, e.g. "Success (stored)"
    const char* refusal = nullptr;     // set when it touched the store: its text if the group fails
    const char* failedVerb = nullptr;  // "not stored" or "not removed"
};

Provisional Decide(std::string_view body, const std::string& peer, MachineStore& store,
                   RegistrationCaps* caps, const std::string& source, bool open,
                   const std::string& openError) {
    const Form form = ParseForm(body);
    if (const auto* bad = std::get_if<Malformed>(&form)) {
        return {{400, bad->reason, {}},
                peer + " POST /wowinfo.php",
                "400 " + EscapeForLog(bad->reason)};
    }
    std::string error;
    if (const auto* reg = std::get_if<Registration>(&form)) {
        Provisional p;
        p.what = peer + " register id=\"" + EscapeForLog(reg->id) + "\"" +
                 (reg->akp ? " ack" : "") + (reg->overwrites ? " overwrite" : "");
        p.failedVerb = "not stored";
        if (!open) {
            p.answer = {500, kNotStored, {}};
            p.outcome = "not stored: " + openError;
            return p;
        }
        // An identifier already held is no new registration: its overwrite (or IDExist)
        // never meets the caps.
        if (caps != nullptr && !store.Find(reg->id)) {
            if (auto refusal = caps->Check(source)) {
                p.answer = *refusal;
                p.outcome = std::to_string(refusal->status) + " " + refusal->text;
                return p;
            }
        }
        p.refusal = kNotStored;
        Registration kept = *reg;
        kept.source = source;
        switch (store.Register(kept, error)) {
            case MachineStore::Outcome::Stored:
                if (caps != nullptr) {
                    caps->Stored(source, reg->id);
                }
                p.answer = {200, "Success", {}};
                p.outcome = "Success (stored)";
                return p;
            case MachineStore::Outcome::Replaced:
                if (caps != nullptr) {
                    caps->Replaced(source, reg->id);
                }
                p.answer = {200, "Success", {}};
                p.outcome = "Success (replaced)";
                return p;
            case MachineStore::Outcome::Exists:
                p.answer = {200, "IDExist", {}};
                p.outcome = "IDExist";
                return p;
            default:
                p.refusal = nullptr;
                p.answer = {500, kNotStored, {}};
                p.outcome = "not stored: " + error;
                return p;
        }
    }
    const auto& withdrawal = std::get<Withdrawal>(form);
    Provisional p;
    p.what = peer + " withdraw id=\"" + EscapeForLog(withdrawal.id) + "\"";
    p.failedVerb = "not removed";
    if (!open) {
        p.answer = {500, kNotRemoved, {}};
        p.outcome = "not removed: " + openError;
        return p;
    }
    p.refusal = kNotRemoved;
    switch (store.Withdraw(withdrawal.id, error)) {
        case MachineStore::Outcome::Removed:
            if (caps != nullptr) {
                caps->Removed(withdrawal.id);
            }
            p.answer = {200, "Success", {}};
            p.outcome = "Success (removed)";
            return p;
        case MachineStore::Outcome::Absent:
            // Idempotent: a retried withdrawal whose first answer was lost must not put an
            // error in front of the user.
            p.answer = {200, "Success", {}};
            p.outcome = "Success (was not registered)";
            return p;
        default:
            p.refusal = nullptr;
            p.answer = {500, kNotRemoved, {}};
            p.outcome = "not removed: " + error;
            return p;
    }
}

}  // namespace

void HandleFormGroup(std::vector<FormJob>& jobs, MachineStore& store, Log& log,
                     RegistrationCaps* caps) {
    std::string openError;
    const bool open = store.BeginGroup(openError);
    std::vector<Provisional> decided;
    decided.reserve(jobs.size());
    for (const FormJob& job : jobs) {
        decided.push_back(Decide(job.body, job.peer, store, caps, job.source, open, openError));
    }
    std::string commitError;
    const bool committed = !open || store.EndGroup(commitError);
    if (!committed) {
        for (Provisional& p : decided) {
            if (p.refusal != nullptr) {
                p.answer = {500, p.refusal, {}};
                p.outcome = std::string(p.failedVerb) + ": the commit failed: " + commitError;
            }
        }
        // The caps counted changes that were rolled back: count again from what is kept.
        if (caps != nullptr) {
            caps->Resync(store);
        }
    }
    // The group's lines in one write: a flush per group, not per request.
    std::vector<std::string> lines;
    lines.reserve(decided.size());
    for (const Provisional& p : decided) {
        lines.push_back(p.what + " -> " + p.outcome);
    }
    log.Write(lines);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].done) {
            jobs[i].done(std::move(decided[i].answer));
        }
    }
}

Answer HandleForm(std::string_view body, const std::string& peer, MachineStore& store, Log& log,
                  RegistrationCaps* caps, const std::string& source) {
    Answer answer;
    std::vector<FormJob> one;
    one.push_back(
        {std::string(body), peer, source, [&answer](Answer a) { answer = std::move(a); }});
    HandleFormGroup(one, store, log, caps);
    return answer;
}

}  // namespace vantoro::regserver
