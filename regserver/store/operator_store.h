// What the operator's side keeps (API tokens, the wake history, the audit log), behind an interface
// of its own so it follows whichever engine keeps the machines: SQLite (operator_store_sqlite.h) in
// the server's own database file, or a store in memory for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantoro::regserver {

// An API token as kept: never the token itself, only its SHA-256.
struct StoredToken {
    std::string name;
    std::array<unsigned char, 32> hash{};
    bool readOnly = false;
    std::vector<std::string> machines;  // raw identifiers; empty: every machine
    std::int64_t createdAt = 0;         // seconds since 1970
    std::optional<std::int64_t> lastUsed;
};

// One wake as asked for, and what became of it.
struct WakeRecord {
    std::int64_t number = 0;       // the store's own; 0 before it is kept
    std::string machine;           // raw identifier
    std::string by;                // "operator", "token" or "schedule"
    std::string who;               // the operator's, token's or schedule's name
    std::int64_t requestedAt = 0;  // milliseconds since 1970, as every time here
    std::string result;            // "sent", "unknown", "unreachable" or "failed"
    std::string message;
    std::vector<std::int64_t> sent;  // when each datagram left
    std::optional<std::int64_t> backAt;
    std::string backBy;  // "withdrawal" or "registration"
};

// A change of a machine's reachability: "reachable" (keep-alives arriving: a wake can go
// out), "silent" (registered, but no keep-alive within the reachable window) or "gone"
// (not registered: withdrawn, expired, or never).
struct ReachRecord {
    std::string machine;  // raw identifier
    std::int64_t at = 0;  // milliseconds since 1970
    std::string state;
    bool operator==(const ReachRecord&) const = default;
};

// One line of the audit log: who did what, when.
struct AuditEntry {
    std::int64_t number = 0;  // the store's own
    std::int64_t at = 0;      // seconds since 1970
    std::string actor;        // "operator admin", "token home", "command line"
    std::string action;       // "login", "login refused", "wake", "token added", ...
    std::string detail;
};

// A console operator: an Argon2id password hash (libsodium's string form) and, when the
// second factor is on, the TOTP secret's raw bytes and the last time step a code was taken for.
struct StoredOperator {
    std::string name;
    std::string passwordHash;
    std::string totpSecret;  // empty: no second factor
    std::int64_t totpLastStep = 0;
    std::int64_t createdAt = 0;  // seconds since 1970
    // Written afresh by the store whenever the account is made or its password or second
    // factor is set: a console session made under another stamp is over.
    std::string stamp = {};
};

// A timed wake of one machine: see schedule/schedule_rule.h for how it is read.
struct StoredSchedule {
    std::int64_t number = 0;     // the store's own; 0 before it is kept
    std::string machine;         // raw identifier
    unsigned days = 0;           // bit 0 Monday ... bit 6 Sunday
    int minute = 0;              // minutes after local midnight
    std::string zone;            // IANA name
    std::int64_t createdAt = 0;  // seconds since 1970
    // Runs due up to this time (seconds since 1970) were done or reported missed.
    std::int64_t handledUntil = 0;
};

class OperatorStore {
  public:
    enum class Change { Done, Exists, Absent, Failed };

    virtual ~OperatorStore() = default;

    // Exists when the name is taken; Failed with `error` filled when the write fails.
    virtual Change AddToken(const StoredToken& token, std::string& error) = 0;
    virtual Change RemoveToken(const std::string& name, std::string& error) = 0;
    // Every token, sorted by name; nullopt with `error` filled when they cannot be read
    // (a database out of reach): then nothing is known of any token.
    virtual std::optional<std::vector<StoredToken>> Tokens(std::string& error) = 0;
    virtual Change SaveTokenUse(const std::string& name, std::int64_t at, std::string& error) = 0;

    // The new record's number, or 0 with `error` filled.
    virtual std::int64_t AddWake(const WakeRecord& wake, std::string& error) = 0;
    // Writes a kept record's datagrams and return (found by its number).
    virtual Change SaveWake(const WakeRecord& wake, std::string& error) = 0;
    // A machine's latest `limit` wakes, newest first.
    virtual std::vector<WakeRecord> Wakes(const std::string& machine, std::size_t limit) = 0;
    // Drops wakes asked for before `before`, and all but the newest `keep` per machine;
    // how many, or -1 with `error` filled.
    virtual long PruneWakes(std::int64_t before, std::size_t keep, std::string& error) = 0;

    // Keeps each change, in order, whose state differs from the machine's latest kept one
    // (a repeat of the same state keeps nothing); a change timed before the latest kept one
    // is kept at that one's time. false with `error` filled when the write fails.
    virtual bool AddReach(const std::vector<ReachRecord>& changes, std::string& error) = 0;
    // A machine's changes from `since` on, oldest first, led by the latest one before
    // `since` (the state it started in) when there is one; at most the newest `limit`.
    virtual std::vector<ReachRecord> Reach(const std::string& machine, std::int64_t since,
                                           std::size_t limit) = 0;
    // Drops changes from before `before` but each machine's latest (what it is in now),
    // unless that is "gone"; then all but the newest `keep` per machine. How many, or -1
    // with `error` filled.
    virtual long PruneReach(std::int64_t before, std::size_t keep, std::string& error) = 0;

    virtual bool AddAudit(const AuditEntry& entry, std::string& error) = 0;
    // The latest `limit` entries, newest first.
    virtual std::vector<AuditEntry> Audit(std::size_t limit) = 0;
    // Drops entries from before `before`; how many, or -1 with `error` filled.
    virtual long PruneAudit(std::int64_t before, std::string& error) = 0;

    // Console operators. Exists when the name is taken.
    virtual Change AddOperator(const StoredOperator& op, std::string& error) = 0;
    virtual Change RemoveOperator(const std::string& name, std::string& error) = 0;
    // Every operator, sorted by name.
    virtual std::vector<StoredOperator> Operators() = 0;
    virtual std::optional<StoredOperator> FindOperator(const std::string& name) = 0;
    // A new password: the account's stamp changes too.
    virtual Change SaveOperatorPassword(const std::string& name, const std::string& hash,
                                        std::string& error) = 0;
    // The same password hashed again at today's costs: only while the hash still reads
    // `from`, and the stamp stays (the sessions go on).
    virtual Change ReplaceOperatorHash(const std::string& name, const std::string& from,
                                       const std::string& to, std::string& error) = 0;
    // Sets (or, empty, removes) the TOTP secret; a new secret starts with no step taken.
    // The stamp changes.
    virtual Change SaveOperatorTotp(const std::string& name, const std::string& secret,
                                    std::string& error) = 0;
    // Takes time step `step` for the operator's code: Done only when it is later than every
    // step taken before, Exists when it is not (a code used twice), in one write so two
    // logins cannot both take it.
    virtual Change ClaimTotpStep(const std::string& name, std::int64_t step,
                                 std::string& error) = 0;

    // Schedules: the new one's number, or 0 with `error` filled.
    virtual std::int64_t AddSchedule(const StoredSchedule& schedule, std::string& error) = 0;
    virtual Change RemoveSchedule(std::int64_t number, std::string& error) = 0;
    // Every schedule, by number.
    virtual std::vector<StoredSchedule> Schedules() = 0;
    virtual Change SaveScheduleHandled(std::int64_t number, std::int64_t until,
                                       std::string& error) = 0;
    // Moves a schedule's mark from `from` to `until` only while it still reads `from`, in
    // one write: Done for the one server that claimed the run, Absent when another server
    // on the same database took it first (or the schedule is gone).
    virtual Change ClaimScheduleRun(std::int64_t number, std::int64_t from, std::int64_t until,
                                    std::string& error) = 0;
};

}  // namespace vantoro::regserver
