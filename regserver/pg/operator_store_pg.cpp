/*
 * Keeps API tokens, their machine lists, an audit log, console operators and timed wake schedules
 * in a PostgreSQL database through one connection that a mutex guards. Each public method takes
 * the lock, calls Ready to reconnect if the link dropped, then sends parameterized statements
 * through Run, which returns a null result and fills `error` when the status differs from the one
 * expected. Multi-statement writes run between BEGIN and Commit, and every failure path calls
 * Rollback so the connection never stays inside an open transaction. Single-row writes go through
 * WriteOne, which maps rows touched to Done or Absent.
 */
#include "regserver/pg/operator_store_pg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "regserver/core/formats.h"

namespace vantoro::regserver {
namespace {

constexpr const char* kName = "vantoro-regserver-operators";

using Param = PgParam;

}  // namespace

// Returns null with `error` filled when the first connection can't be opened; later drops are
// handled by Ready instead.
std::unique_ptr<PgOperatorStore> PgOperatorStore::Open(const std::string& conninfo,
                                                       std::string& error) {
    PgConnection conn = OpenPgConnection(conninfo, kName, true, error);
    if (!conn) {
        return nullptr;
    }
    return std::make_unique<PgOperatorStore>(conninfo, std::move(conn));
}

PgOperatorStore::PgOperatorStore(std::string conninfo, PgConnection conn)
    : conninfo_(std::move(conninfo)), conn_(std::move(conn)) {}

// Keeps the stored conninfo so a lost link can be replaced; on failure the old connection stays in
// `conn_` and the caller sees Failed, an empty list or -1.
bool PgOperatorStore::Ready(std::string& error) {
    if (StillConnected(conn_.get())) {
        return true;
    }
    PgConnection fresh = OpenPgConnection(conninfo_, kName, false, error);
    if (!fresh) {
        return false;
    }
    conn_ = std::move(fresh);
    return true;
}

// Parameter types are left to the server (null type array), so statements cast their text values,
// as in $4::bigint; the final 0 asks for results in text form, which the Pg*At helpers read.
PgResult PgOperatorStore::Run(const char* sql, const std::vector<Param>& params,
                              ExecStatusType want, std::string& error) {
    const PgParamArrays arrays(params);
    PgResult r(PQexecParams(conn_.get(), sql, static_cast<int>(params.size()), nullptr,
                            arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0));
    if (!r || PQresultStatus(r.get()) != want) {
        error = PgError(conn_.get());
        return nullptr;
    }
    return r;
}

// Also rolls back on failure, so a caller that sees false never needs to clean up the transaction
// itself.
bool PgOperatorStore::Commit(std::string& error) {
    const PgResult r(PQexec(conn_.get(), "COMMIT"));
    // A transaction an earlier statement aborted "commits" as a ROLLBACK.
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK &&
        std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0) {
        return true;
    }
    error = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK ? "the change was rolled back"
                                                             : PgError(conn_.get());
    Rollback();
    return false;
}

// The result is only held to be freed; a failed ROLLBACK is ignored because the caller already
// reports its own error.
void PgOperatorStore::Rollback() {
    const PgResult r(PQexec(conn_.get(), "ROLLBACK"));
}

// Token row and machine rows go in one transaction, so a failure on any machine leaves neither
// behind.
OperatorStore::Change PgOperatorStore::AddToken(const StoredToken& token, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error) || !Run("BEGIN", {}, PGRES_COMMAND_OK, error)) {
        return Change::Failed;
    }
    const std::string hash(reinterpret_cast<const char*>(token.hash.data()), token.hash.size());
    const std::string readOnly = token.readOnly ? "1" : "0";
    const std::string created = std::to_string(token.createdAt);
    // With ON CONFLICT DO NOTHING, a taken name inserts nothing and RETURNING yields zero rows
    // instead of an error; that is how Exists is told apart from Failed.
    const PgResult inserted =
        Run("INSERT INTO api_tokens (name, hash, read_only, created_at)"
            " VALUES ($1, $2, $3::integer, $4::bigint)"
            " ON CONFLICT (name) DO NOTHING RETURNING name",
            {{&token.name}, {&hash, true}, {&readOnly}, {&created}}, PGRES_TUPLES_OK, error);
    if (!inserted) {
        Rollback();
        return Change::Failed;
    }
    // Nothing was written, but the open transaction still has to end.
    if (PQntuples(inserted.get()) == 0) {
        Rollback();
        return Change::Exists;
    }
    // ON CONFLICT DO NOTHING lets a list naming the same machine twice succeed with one row; an
    // empty list inserts nothing, which the struct reads as every machine.
    for (const std::string& id : token.machines) {
        if (!Run("INSERT INTO api_token_machines (token, machine) VALUES ($1, $2)"
                 " ON CONFLICT DO NOTHING",
                 {{&token.name}, {&id, true}}, PGRES_COMMAND_OK, error)) {
            Rollback();
            return Change::Failed;
        }
    }
    return Commit(error) ? Change::Done : Change::Failed;
}

OperatorStore::Change PgOperatorStore::RemoveToken(const std::string& name, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error) || !Run("BEGIN", {}, PGRES_COMMAND_OK, error)) {
        return Change::Failed;
    }
    // Overwritten on each pass, so after the loop it holds only the count from the api_tokens
    // delete; machine rows removed do not turn Absent into Done.
    long removed = 0;
    // Machine rows are deleted before the token row, both inside one transaction, so a failure on
    // either leaves both in place.
    for (const char* sql : {"DELETE FROM api_token_machines WHERE token = $1",
                            "DELETE FROM api_tokens WHERE name = $1"}) {
        const PgResult r = Run(sql, {{&name}}, PGRES_COMMAND_OK, error);
        if (!r) {
            Rollback();
            return Change::Failed;
        }
        removed = PgRowsTouched(r.get());
    }
    if (!Commit(error)) {
        return Change::Failed;
    }
    return removed > 0 ? Change::Done : Change::Absent;
}

std::optional<std::vector<StoredToken>> PgOperatorStore::Tokens(std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return std::nullopt;
    }
    // One snapshot for both reads: a token added between them would lose its machines.
    if (!Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, PGRES_COMMAND_OK, error)) {
        return std::nullopt;
    }
    // A std::map orders by byte-wise string compare, giving the name-sorted result: tokens "beta"
    // and "alpha" come out as "alpha", "beta".
    std::map<std::string, StoredToken> byName;
    const PgResult tokens =
        Run("SELECT name, hash, read_only, created_at, last_used"
            " FROM api_tokens",
            {}, PGRES_TUPLES_OK, error);
    if (!tokens) {
        Rollback();
        return std::nullopt;
    }
    for (int row = 0; row < PQntuples(tokens.get()); ++row) {
        StoredToken t;
        t.name = PQgetvalue(tokens.get(), row, 0);
        const std::string hash = PgByteaAt(tokens.get(), row, 1);
        // A row whose hash isn't exactly 32 bytes is left out, and so are any machine rows naming
        // it, since the lookup below won't find it.
        if (hash.size() != t.hash.size()) {
            continue;  // not one of ours: it could never match
        }
        std::memcpy(t.hash.data(), hash.data(), t.hash.size());
        t.readOnly = PgNumberAt(tokens.get(), row, 2) != 0;
        t.createdAt = PgNumberAt(tokens.get(), row, 3);
        t.lastUsed = PgMaybeNumberAt(tokens.get(), row, 4);
        byName.emplace(t.name, std::move(t));
    }
    // Rows come back sorted by machine and are appended in that order, so each token's machine
    // list ends up sorted too.
    const PgResult machines = Run("SELECT token, machine FROM api_token_machines ORDER BY machine",
                                  {}, PGRES_TUPLES_OK, error);
    if (!machines) {
        Rollback();
        return std::nullopt;
    }
    for (int row = 0; row < PQntuples(machines.get()); ++row) {
        if (auto it = byName.find(PQgetvalue(machines.get(), row, 0)); it != byName.end()) {
            it->second.machines.push_back(PgByteaAt(machines.get(), row, 1));
        }
    }
    // Ending the snapshot transaction with ROLLBACK is enough because nothing was changed.
    Rollback();  // read only: nothing to keep
    std::vector<StoredToken> out;
    out.reserve(byName.size());
    for (auto& [name, token] : byName) {
        out.push_back(std::move(token));
    }
    return out;
}

// A single statement outside BEGIN, so it commits on its own; Absent when no token has that name.
OperatorStore::Change PgOperatorStore::SaveTokenUse(const std::string& name, std::int64_t at,
                                                    std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return Change::Failed;
    }
    const std::string when = std::to_string(at);
    const PgResult r = Run("UPDATE api_tokens SET last_used = $2::bigint WHERE name = $1",
                           {{&name}, {&when}}, PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return PgRowsTouched(r.get()) > 0 ? Change::Done : Change::Absent;
}

// Returns true only when the insert succeeded; `error` says why otherwise.
bool PgOperatorStore::AddAudit(const AuditEntry& entry, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return false;
    }
    const std::string at = std::to_string(entry.at);
    return Run("INSERT INTO audit_log (at, actor, action, detail) VALUES ($1::bigint, $2, $3, $4)",
               {{&at}, {&entry.actor}, {&entry.action}, {&entry.detail}}, PGRES_COMMAND_OK,
               error) != nullptr;
}

// Newest entries first, at most `limit` of them (0 gives none); any failure yields an empty list
// with its error discarded.
std::vector<AuditEntry> PgOperatorStore::Audit(std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<AuditEntry> out;
    if (!Ready(error)) {
        return out;
    }
    const std::string count = std::to_string(limit);
    const PgResult r =
        Run("SELECT number, at, actor, action, detail FROM audit_log"
            " ORDER BY number DESC LIMIT $1::bigint",
            {{&count}}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        out.push_back(AuditEntry{PgNumberAt(r.get(), row, 0), PgNumberAt(r.get(), row, 1),
                                 PQgetvalue(r.get(), row, 2), PQgetvalue(r.get(), row, 3),
                                 PQgetvalue(r.get(), row, 4)});
    }
    return out;
}

// Removes entries strictly older than `before` and returns how many went, or -1 on failure.
long PgOperatorStore::PruneAudit(std::int64_t before, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return -1;
    }
    const std::string when = std::to_string(before);
    const PgResult r =
        Run("DELETE FROM audit_log WHERE at < $1::bigint", {{&when}}, PGRES_COMMAND_OK, error);
    return r ? PgRowsTouched(r.get()) : -1;
}

// Console operators.

namespace {

// Shared by Operators and FindOperator; OperatorRow reads columns by position, so the two must
// list columns in the same order.
constexpr const char* kOperatorColumns =
    "SELECT name, password_hash, totp_secret, totp_last_step, created_at, stamp FROM operators";

StoredOperator OperatorRow(const PGresult* r, int row) {
    StoredOperator op;
    op.name = PQgetvalue(r, row, 0);
    op.passwordHash = PQgetvalue(r, row, 1);
    // A NULL secret leaves totpSecret empty, matching how AddOperator and SaveOperatorTotp write
    // an empty secret as a null parameter.
    if (!PQgetisnull(r, row, 2)) {
        op.totpSecret = PgByteaAt(r, row, 2);
    }
    op.totpLastStep = PgNumberAt(r, row, 3);
    op.createdAt = PgNumberAt(r, row, 4);
    op.stamp = PQgetvalue(r, row, 5);
    return op;
}

}  // namespace

// Callers hold `mutex_` already; Done when the statement touched at least one row, Absent when it
// touched none.
OperatorStore::Change PgOperatorStore::WriteOne(const char* sql, const std::vector<Param>& params,
                                                std::string& error) {
    if (!Ready(error)) {
        return Change::Failed;
    }
    const PgResult r = Run(sql, params, PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return PgRowsTouched(r.get()) > 0 ? Change::Done : Change::Absent;
}

// The stamp is drawn by the server; SaveOperatorPassword and SaveOperatorTotp replace it with a
// new one, while ReplaceOperatorHash keeps it.
OperatorStore::Change PgOperatorStore::AddOperator(const StoredOperator& op, std::string& error) {
    const std::lock_guard lock(mutex_);
    const std::string step = std::to_string(op.totpLastStep);
    const std::string created = std::to_string(op.createdAt);
    const Change c = WriteOne(
        "INSERT INTO operators (name, password_hash, totp_secret, totp_last_step, created_at,"
        " stamp) VALUES ($1, $2, $3, $4::bigint, $5::bigint, gen_random_uuid()::text)"
        " ON CONFLICT (name) DO NOTHING",
        {{&op.name},
         {&op.passwordHash},
         {op.totpSecret.empty() ? nullptr : &op.totpSecret, true},
         {&step},
         {&created}},
        error);
    // A name conflict inserts no row, so WriteOne's Absent here means the name is taken.
    return c == Change::Absent ? Change::Exists : c;
}

OperatorStore::Change PgOperatorStore::RemoveOperator(const std::string& name, std::string& error) {
    const std::lock_guard lock(mutex_);
    return WriteOne("DELETE FROM operators WHERE name = $1", {{&name}}, error);
}

std::vector<StoredOperator> PgOperatorStore::Operators() {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<StoredOperator> out;
    if (!Ready(error)) {
        return out;
    }
    // Byte order, as SQLite sorts text, whatever the database's collation.
    const PgResult r = Run((std::string(kOperatorColumns) + " ORDER BY name COLLATE \"C\"").c_str(),
                           {}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        out.push_back(OperatorRow(r.get(), row));
    }
    return out;
}

// Empty on any failure as well as when no row, or more than one, matches.
std::optional<StoredOperator> PgOperatorStore::FindOperator(const std::string& name) {
    const std::lock_guard lock(mutex_);
    std::string error;
    if (!Ready(error)) {
        return std::nullopt;
    }
    const PgResult r = Run((std::string(kOperatorColumns) + " WHERE name = $1").c_str(), {{&name}},
                           PGRES_TUPLES_OK, error);
    if (!r || PQntuples(r.get()) != 1) {
        return std::nullopt;
    }
    return OperatorRow(r.get(), 0);
}

OperatorStore::Change PgOperatorStore::SaveOperatorPassword(const std::string& name,
                                                            const std::string& hash,
                                                            std::string& error) {
    const std::lock_guard lock(mutex_);
    return WriteOne(
        "UPDATE operators SET password_hash = $2, stamp = gen_random_uuid()::text WHERE name = $1",
        {{&name}, {&hash}}, error);
}

// Compare-and-set: the hash changes only while the stored one still equals `from`, so Absent means
// either no such operator or a hash changed since it was read, and the stamp is left alone.
OperatorStore::Change PgOperatorStore::ReplaceOperatorHash(const std::string& name,
                                                           const std::string& from,
                                                           const std::string& to,
                                                           std::string& error) {
    const std::lock_guard lock(mutex_);
    return WriteOne(
        "UPDATE operators SET password_hash = $3 WHERE name = $1 AND password_hash = $2",
        {{&name}, {&from}, {&to}}, error);
}

// Resetting the last step to 0 lets the first code of the new secret be claimed by ClaimTotpStep.
OperatorStore::Change PgOperatorStore::SaveOperatorTotp(const std::string& name,
                                                        const std::string& secret,
                                                        std::string& error) {
    const std::lock_guard lock(mutex_);
    return WriteOne(
        "UPDATE operators SET totp_secret = $2, totp_last_step = 0,"
        " stamp = gen_random_uuid()::text WHERE name = $1",
        {{&name}, {secret.empty() ? nullptr : &secret, true}}, error);
}

// Only a step strictly above the stored one is taken: with 100 stored, claiming 101 gives Done and
// stores 101, while 101 again or 99 gives Exists.
OperatorStore::Change PgOperatorStore::ClaimTotpStep(const std::string& name, std::int64_t step,
                                                     std::string& error) {
    const std::lock_guard lock(mutex_);
    const std::string value = std::to_string(step);
    // One statement: of two servers' logins with the same code, one row update wins.
    const Change c = WriteOne(
        "UPDATE operators SET totp_last_step = $2::bigint WHERE name = $1 AND totp_last_step < "
        "$2::bigint",
        {{&name}, {&value}}, error);
    // A missing operator also touches no row, so it too comes back as Exists.
    return c == Change::Absent ? Change::Exists : c;
}

// Timed wakes.

std::int64_t PgOperatorStore::AddSchedule(const StoredSchedule& schedule, std::string& error) {
    // Returns the number the database assigned, read back through RETURNING, or 0 on any failure.
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return 0;
    }
    const std::string days = std::to_string(schedule.days);
    const std::string minute = std::to_string(schedule.minute);
    const std::string created = std::to_string(schedule.createdAt);
    const std::string handled = std::to_string(schedule.handledUntil);
    const PgResult r = Run(
        "INSERT INTO wake_schedules (machine, days, minute, zone, created_at, handled_until)"
        " VALUES ($1, $2::bigint, $3::bigint, $4, $5::bigint, $6::bigint) RETURNING number",
        {{&schedule.machine, true}, {&days}, {&minute}, {&schedule.zone}, {&created}, {&handled}},
        PGRES_TUPLES_OK, error);
    if (!r || PQntuples(r.get()) != 1) {
        return 0;
    }
    return PgNumberAt(r.get(), 0, 0);
}

// Absent when no schedule has that number.
OperatorStore::Change PgOperatorStore::RemoveSchedule(std::int64_t number, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return Change::Failed;
    }
    const std::string value = std::to_string(number);
    const PgResult r = Run("DELETE FROM wake_schedules WHERE number = $1::bigint", {{&value}},
                           PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return PgRowsTouched(r.get()) > 0 ? Change::Done : Change::Absent;
}

// Sorted by number; days and minute are narrowed back from the bigint columns they were stored in.
std::vector<StoredSchedule> PgOperatorStore::Schedules() {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<StoredSchedule> out;
    if (!Ready(error)) {
        return out;
    }
    const PgResult r =
        Run("SELECT number, machine, days, minute, zone, created_at, handled_until"
            " FROM wake_schedules ORDER BY number",
            {}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        StoredSchedule s;
        s.number = PgNumberAt(r.get(), row, 0);
        s.machine = PgByteaAt(r.get(), row, 1);
        s.days = static_cast<unsigned>(PgNumberAt(r.get(), row, 2));
        s.minute = static_cast<int>(PgNumberAt(r.get(), row, 3));
        s.zone = PQgetvalue(r.get(), row, 4);
        s.createdAt = PgNumberAt(r.get(), row, 5);
        s.handledUntil = PgNumberAt(r.get(), row, 6);
        out.push_back(std::move(s));
    }
    return out;
}

// Sets handled_until whatever it was before; ClaimScheduleRun is the conditional form.
OperatorStore::Change PgOperatorStore::SaveScheduleHandled(std::int64_t number, std::int64_t until,
                                                           std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return Change::Failed;
    }
    const std::string value = std::to_string(number);
    const std::string when = std::to_string(until);
    const PgResult r =
        Run("UPDATE wake_schedules SET handled_until = $2::bigint WHERE number = $1::bigint",
            {{&value}, {&when}}, PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return PgRowsTouched(r.get()) > 0 ? Change::Done : Change::Absent;
}

// Compare-and-set on handled_until: with 1000 stored, two servers both claiming from 1000 to 1600
// race on one UPDATE; the first gets Done and stores 1600, the second matches no row and gets
// Absent.
OperatorStore::Change PgOperatorStore::ClaimScheduleRun(std::int64_t number, std::int64_t from,
                                                        std::int64_t until, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return Change::Failed;
    }
    const std::string value = std::to_string(number);
    const std::string was = std::to_string(from);
    const std::string when = std::to_string(until);
    const PgResult r =
        Run("UPDATE wake_schedules SET handled_until = $3::bigint"
            " WHERE number = $1::bigint AND handled_until = $2::bigint",
            {{&value}, {&was}, {&when}}, PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return PgRowsTouched(r.get()) > 0 ? Change::Done : Change::Absent;
}

}  // namespace vantoro::regserver
