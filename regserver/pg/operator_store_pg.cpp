#include "regserver/pg/operator_store_pg.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

namespace vantoro::regserver {
namespace {

constexpr const char* kName = "vantoro-regserver-operators";

using PgBytes = UniquePtrWith<unsigned char, PQfreemem>;

// A bytea column in text form ("\x6869") back to its bytes.
std::string Bytes(const PGresult* r, int row, int column) {
    std::size_t size = 0;
    const PgBytes raw(
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column)), &size));
    return raw ? std::string(reinterpret_cast<const char*>(raw.get()), size) : std::string();
}

std::int64_t Number(const PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

std::optional<std::int64_t> MaybeNumber(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) {
        return std::nullopt;
    }
    return Number(r, row, column);
}

// Rows a DELETE or UPDATE touched.
long Touched(const PGresult* r) {
    return std::strtol(PQcmdTuples(const_cast<PGresult*>(r)), nullptr, 10);
}

// Kept as text, like the SQLite store: each datagram's time, comma-separated.
std::string JoinTimes(const std::vector<std::int64_t>& times) {
    std::string out;
    for (const std::int64_t t : times) {
        out += (out.empty() ? "" : ",") + std::to_string(t);
    }
    return out;
}

std::vector<std::int64_t> SplitTimes(std::string_view text) {
    std::vector<std::int64_t> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        std::int64_t value = 0;
        if (std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc()) {
            out.push_back(value);
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return out;
}

using Param = PgStore::Param;

}  // namespace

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

bool PgOperatorStore::Ready(std::string& error) {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
        return true;
    }
    PgConnection fresh = OpenPgConnection(conninfo_, kName, false, error);
    if (!fresh) {
        return false;
    }
    conn_ = std::move(fresh);
    return true;
}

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

void PgOperatorStore::Rollback() {
    const PgResult r(PQexec(conn_.get(), "ROLLBACK"));
}

OperatorStore::Change PgOperatorStore::AddToken(const StoredToken& token, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error) || !Run("BEGIN", {}, PGRES_COMMAND_OK, error)) {
        return Change::Failed;
    }
    const std::string hash(reinterpret_cast<const char*>(token.hash.data()), token.hash.size());
    const std::string readOnly = token.readOnly ? "1" : "0";
    const std::string created = std::to_string(token.createdAt);
    const PgResult inserted =
        Run("INSERT INTO api_tokens (name, hash, read_only, created_at)"
            " VALUES ($1, $2, $3::integer, $4::bigint)"
            " ON CONFLICT (name) DO NOTHING RETURNING name",
            {{&token.name}, {&hash, true}, {&readOnly}, {&created}}, PGRES_TUPLES_OK, error);
    if (!inserted) {
        Rollback();
        return Change::Failed;
    }
    if (PQntuples(inserted.get()) == 0) {
        Rollback();
        return Change::Exists;
    }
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
    long removed = 0;
    for (const char* sql : {"DELETE FROM api_token_machines WHERE token = $1",
                            "DELETE FROM api_tokens WHERE name = $1"}) {
        const PgResult r = Run(sql, {{&name}}, PGRES_COMMAND_OK, error);
        if (!r) {
            Rollback();
            return Change::Failed;
        }
        removed = Touched(r.get());
    }
    if (!Commit(error)) {
        return Change::Failed;
    }
    return removed > 0 ? Change::Done : Change::Absent;
}

std::vector<StoredToken> PgOperatorStore::Tokens() {
    const std::lock_guard lock(mutex_);
    std::string error;
    if (!Ready(error)) {
        return {};
    }
    // One snapshot for both reads: a token added between them would lose its machines.
    if (!Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, PGRES_COMMAND_OK, error)) {
        return {};
    }
    std::map<std::string, StoredToken> byName;
    const PgResult tokens =
        Run("SELECT name, hash, read_only, created_at, last_used"
            " FROM api_tokens",
            {}, PGRES_TUPLES_OK, error);
    for (int row = 0; tokens && row < PQntuples(tokens.get()); ++row) {
        StoredToken t;
        t.name = PQgetvalue(tokens.get(), row, 0);
        const std::string hash = Bytes(tokens.get(), row, 1);
        if (hash.size() != t.hash.size()) {
            continue;  // not one of ours: it could never match
        }
        std::memcpy(t.hash.data(), hash.data(), t.hash.size());
        t.readOnly = Number(tokens.get(), row, 2) != 0;
        t.createdAt = Number(tokens.get(), row, 3);
        t.lastUsed = MaybeNumber(tokens.get(), row, 4);
        byName.emplace(t.name, std::move(t));
    }
    const PgResult machines = Run("SELECT token, machine FROM api_token_machines ORDER BY machine",
                                  {}, PGRES_TUPLES_OK, error);
    for (int row = 0; machines && row < PQntuples(machines.get()); ++row) {
        if (auto it = byName.find(PQgetvalue(machines.get(), row, 0)); it != byName.end()) {
            it->second.machines.push_back(Bytes(machines.get(), row, 1));
        }
    }
    Rollback();  // read only: nothing to keep
    std::vector<StoredToken> out;
    out.reserve(byName.size());
    for (auto& [name, token] : byName) {
        out.push_back(std::move(token));
    }
    return out;
}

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
    return Touched(r.get()) > 0 ? Change::Done : Change::Absent;
}

std::int64_t PgOperatorStore::AddWake(const WakeRecord& wake, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return 0;
    }
    const std::string requested = std::to_string(wake.requestedAt);
    const std::string sent = JoinTimes(wake.sent);
    const std::string backAt = wake.backAt ? std::to_string(*wake.backAt) : std::string();
    const PgResult r =
        Run("INSERT INTO wake_history (machine, requested_by, who, requested_at, result, message,"
            " sent, back_at, back_by) VALUES ($1, $2, $3, $4::bigint, $5, $6, $7, $8::bigint, $9)"
            " RETURNING number",
            {{&wake.machine, true},
             {&wake.by},
             {&wake.who},
             {&requested},
             {&wake.result},
             {&wake.message},
             {&sent},
             {wake.backAt ? &backAt : nullptr},
             {wake.backAt ? &wake.backBy : nullptr}},
            PGRES_TUPLES_OK, error);
    if (!r || PQntuples(r.get()) != 1) {
        return 0;
    }
    return Number(r.get(), 0, 0);
}

OperatorStore::Change PgOperatorStore::SaveWake(const WakeRecord& wake, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return Change::Failed;
    }
    const std::string number = std::to_string(wake.number);
    const std::string sent = JoinTimes(wake.sent);
    const std::string backAt = wake.backAt ? std::to_string(*wake.backAt) : std::string();
    const PgResult r =
        Run("UPDATE wake_history SET sent = $2, back_at = $3::bigint, back_by = $4"
            " WHERE number = $1::bigint",
            {{&number},
             {&sent},
             {wake.backAt ? &backAt : nullptr},
             {wake.backAt ? &wake.backBy : nullptr}},
            PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return Touched(r.get()) > 0 ? Change::Done : Change::Absent;
}

std::vector<WakeRecord> PgOperatorStore::Wakes(const std::string& machine, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<WakeRecord> out;
    if (!Ready(error)) {
        return out;
    }
    const std::string count = std::to_string(limit);
    const PgResult r =
        Run("SELECT number, requested_by, who, requested_at, result, message, sent, back_at,"
            " back_by FROM wake_history WHERE machine = $1 ORDER BY number DESC LIMIT $2::bigint",
            {{&machine, true}, {&count}}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        WakeRecord w;
        w.number = Number(r.get(), row, 0);
        w.machine = machine;
        w.by = PQgetvalue(r.get(), row, 1);
        w.who = PQgetvalue(r.get(), row, 2);
        w.requestedAt = Number(r.get(), row, 3);
        w.result = PQgetvalue(r.get(), row, 4);
        w.message = PQgetvalue(r.get(), row, 5);
        w.sent = SplitTimes(PQgetvalue(r.get(), row, 6));
        w.backAt = MaybeNumber(r.get(), row, 7);
        if (w.backAt) {
            w.backBy = PQgetvalue(r.get(), row, 8);
        }
        out.push_back(std::move(w));
    }
    return out;
}

long PgOperatorStore::PruneWakes(std::int64_t before, std::size_t keep, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return -1;
    }
    const std::string when = std::to_string(before);
    const std::string count = std::to_string(keep);
    const PgResult r =
        Run("DELETE FROM wake_history WHERE requested_at < $1::bigint OR number IN"
            " (SELECT number FROM (SELECT number, ROW_NUMBER() OVER"
            " (PARTITION BY machine ORDER BY number DESC) AS place"
            " FROM wake_history) AS ranked WHERE place > $2::bigint)",
            {{&when}, {&count}}, PGRES_COMMAND_OK, error);
    return r ? Touched(r.get()) : -1;
}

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
        out.push_back(AuditEntry{Number(r.get(), row, 0), Number(r.get(), row, 1),
                                 PQgetvalue(r.get(), row, 2), PQgetvalue(r.get(), row, 3),
                                 PQgetvalue(r.get(), row, 4)});
    }
    return out;
}

long PgOperatorStore::PruneAudit(std::int64_t before, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return -1;
    }
    const std::string when = std::to_string(before);
    const PgResult r =
        Run("DELETE FROM audit_log WHERE at < $1::bigint", {{&when}}, PGRES_COMMAND_OK, error);
    return r ? Touched(r.get()) : -1;
}

// Console operators.

namespace {

constexpr const char* kOperatorColumns =
    "SELECT name, password_hash, totp_secret, totp_last_step, created_at FROM operators";

StoredOperator OperatorRow(const PGresult* r, int row) {
    StoredOperator op;
    op.name = PQgetvalue(r, row, 0);
    op.passwordHash = PQgetvalue(r, row, 1);
    if (!PQgetisnull(r, row, 2)) {
        op.totpSecret = Bytes(r, row, 2);
    }
    op.totpLastStep = Number(r, row, 3);
    op.createdAt = Number(r, row, 4);
    return op;
}

}  // namespace

OperatorStore::Change PgOperatorStore::WriteOne(const char* sql, const std::vector<Param>& params,
                                                std::string& error) {
    if (!Ready(error)) {
        return Change::Failed;
    }
    const PgResult r = Run(sql, params, PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return Touched(r.get()) > 0 ? Change::Done : Change::Absent;
}

OperatorStore::Change PgOperatorStore::AddOperator(const StoredOperator& op, std::string& error) {
    const std::lock_guard lock(mutex_);
    const std::string step = std::to_string(op.totpLastStep);
    const std::string created = std::to_string(op.createdAt);
    const Change c = WriteOne(
        "INSERT INTO operators (name, password_hash, totp_secret, totp_last_step, created_at)"
        " VALUES ($1, $2, $3, $4::bigint, $5::bigint) ON CONFLICT (name) DO NOTHING",
        {{&op.name},
         {&op.passwordHash},
         {op.totpSecret.empty() ? nullptr : &op.totpSecret, true},
         {&step},
         {&created}},
        error);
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
    return WriteOne("UPDATE operators SET password_hash = $2 WHERE name = $1", {{&name}, {&hash}},
                    error);
}

OperatorStore::Change PgOperatorStore::SaveOperatorTotp(const std::string& name,
                                                        const std::string& secret,
                                                        std::string& error) {
    const std::lock_guard lock(mutex_);
    return WriteOne("UPDATE operators SET totp_secret = $2, totp_last_step = 0 WHERE name = $1",
                    {{&name}, {secret.empty() ? nullptr : &secret, true}}, error);
}

OperatorStore::Change PgOperatorStore::ClaimTotpStep(const std::string& name, std::int64_t step,
                                                     std::string& error) {
    const std::lock_guard lock(mutex_);
    const std::string value = std::to_string(step);
    // One statement: of two servers' logins with the same code, one row update wins.
    const Change c = WriteOne(
        "UPDATE operators SET totp_last_step = $2::bigint WHERE name = $1 AND totp_last_step < "
        "$2::bigint",
        {{&name}, {&value}}, error);
    return c == Change::Absent ? Change::Exists : c;
}

// Timed wakes.

std::int64_t PgOperatorStore::AddSchedule(const StoredSchedule& schedule, std::string& error) {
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
    return Number(r.get(), 0, 0);
}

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
    return Touched(r.get()) > 0 ? Change::Done : Change::Absent;
}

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
        s.number = Number(r.get(), row, 0);
        s.machine = Bytes(r.get(), row, 1);
        s.days = static_cast<unsigned>(Number(r.get(), row, 2));
        s.minute = static_cast<int>(Number(r.get(), row, 3));
        s.zone = PQgetvalue(r.get(), row, 4);
        s.createdAt = Number(r.get(), row, 5);
        s.handledUntil = Number(r.get(), row, 6);
        out.push_back(std::move(s));
    }
    return out;
}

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
    return Touched(r.get()) > 0 ? Change::Done : Change::Absent;
}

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
    return Touched(r.get()) > 0 ? Change::Done : Change::Absent;
}

}  // namespace vantoro::regserver
