#include "regserver/store/operator_store_sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

namespace vantoro::regserver {
namespace {

struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Statement Prepare(sqlite3* db, const char* sql, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return Statement(raw);
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

void BindBlob(sqlite3_stmt* s, int index, const void* data, std::size_t size) {
    sqlite3_bind_blob(s, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnBytes(sqlite3_stmt* s, int column) {
    const void* data = sqlite3_column_blob(s, column);
    const int size = sqlite3_column_bytes(s, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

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

std::string ColumnText(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

SqliteOperatorStore::SqliteOperatorStore(SqliteHandle db)
    : db_(std::move(db)), mutex_(std::make_unique<std::mutex>()) {}
SqliteOperatorStore::SqliteOperatorStore(SqliteOperatorStore&&) noexcept = default;
SqliteOperatorStore& SqliteOperatorStore::operator=(SqliteOperatorStore&&) noexcept = default;
SqliteOperatorStore::~SqliteOperatorStore() = default;

std::optional<SqliteOperatorStore> SqliteOperatorStore::Open(const std::string& path,
                                                             std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return std::nullopt;
    }
    // The registrations' connection may hold the write lock for a moment.
    sqlite3_busy_timeout(db.get(), 2000);
    if (!Exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)) {
        return std::nullopt;
    }
    if (!UpgradeSqliteSchema(db.get(), error)) {
        return std::nullopt;
    }
    return SqliteOperatorStore(std::move(db));
}

OperatorStore::Change SqliteOperatorStore::AddToken(const StoredToken& token, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    if (!Exec(db, "BEGIN IMMEDIATE", error)) {
        return Change::Failed;
    }
    auto fail = [&] {
        std::string ignored;
        Exec(db, "ROLLBACK", ignored);
        return Change::Failed;
    };
    Statement insert = Prepare(db,
                               "INSERT INTO api_tokens (name, hash, read_only, created_at)"
                               " VALUES (?1, ?2, ?3, ?4) ON CONFLICT(name) DO NOTHING",
                               error);
    if (!insert) {
        return fail();
    }
    BindText(insert.get(), 1, token.name);
    BindBlob(insert.get(), 2, token.hash.data(), token.hash.size());
    sqlite3_bind_int(insert.get(), 3, token.readOnly ? 1 : 0);
    sqlite3_bind_int64(insert.get(), 4, token.createdAt);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return fail();
    }
    if (sqlite3_changes(db) == 0) {
        std::string ignored;
        Exec(db, "ROLLBACK", ignored);
        return Change::Exists;
    }
    Statement machine = Prepare(
        db, "INSERT OR IGNORE INTO api_token_machines (token, machine) VALUES (?1, ?2)", error);
    if (!machine) {
        return fail();
    }
    for (const std::string& id : token.machines) {
        sqlite3_reset(machine.get());
        BindText(machine.get(), 1, token.name);
        BindBlob(machine.get(), 2, id.data(), id.size());
        if (sqlite3_step(machine.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return fail();
        }
    }
    if (!Exec(db, "COMMIT", error)) {
        return fail();
    }
    return Change::Done;
}

OperatorStore::Change SqliteOperatorStore::RemoveToken(const std::string& name,
                                                       std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    if (!Exec(db, "BEGIN IMMEDIATE", error)) {
        return Change::Failed;
    }
    int removed = 0;
    for (const char* sql : {"DELETE FROM api_token_machines WHERE token = ?1",
                            "DELETE FROM api_tokens WHERE name = ?1"}) {
        Statement s = Prepare(db, sql, error);
        if (s) {
            BindText(s.get(), 1, name);
        }
        if (!s || sqlite3_step(s.get()) != SQLITE_DONE) {
            if (s) {
                error = sqlite3_errmsg(db);
            }
            std::string ignored;
            Exec(db, "ROLLBACK", ignored);
            return Change::Failed;
        }
        removed = sqlite3_changes(db);
    }
    if (!Exec(db, "COMMIT", error)) {
        std::string ignored;
        Exec(db, "ROLLBACK", ignored);
        return Change::Failed;
    }
    return removed > 0 ? Change::Done : Change::Absent;
}

std::vector<StoredToken> SqliteOperatorStore::Tokens() {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    std::string error;
    std::map<std::string, StoredToken> byName;
    Statement tokens =
        Prepare(db, "SELECT name, hash, read_only, created_at, last_used FROM api_tokens", error);
    while (tokens && sqlite3_step(tokens.get()) == SQLITE_ROW) {
        StoredToken t;
        t.name = reinterpret_cast<const char*>(sqlite3_column_text(tokens.get(), 0));
        const std::string hash = ColumnBytes(tokens.get(), 1);
        if (hash.size() != t.hash.size()) {
            continue;  // not one of ours: it could never match
        }
        std::memcpy(t.hash.data(), hash.data(), t.hash.size());
        t.readOnly = sqlite3_column_int(tokens.get(), 2) != 0;
        t.createdAt = sqlite3_column_int64(tokens.get(), 3);
        if (sqlite3_column_type(tokens.get(), 4) != SQLITE_NULL) {
            t.lastUsed = sqlite3_column_int64(tokens.get(), 4);
        }
        byName.emplace(t.name, std::move(t));
    }
    Statement machines =
        Prepare(db, "SELECT token, machine FROM api_token_machines ORDER BY machine", error);
    while (machines && sqlite3_step(machines.get()) == SQLITE_ROW) {
        const std::string name =
            reinterpret_cast<const char*>(sqlite3_column_text(machines.get(), 0));
        if (auto it = byName.find(name); it != byName.end()) {
            it->second.machines.push_back(ColumnBytes(machines.get(), 1));
        }
    }
    std::vector<StoredToken> out;
    out.reserve(byName.size());
    for (auto& [name, token] : byName) {
        out.push_back(std::move(token));
    }
    return out;
}

OperatorStore::Change SqliteOperatorStore::SaveTokenUse(const std::string& name, std::int64_t at,
                                                        std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db, "UPDATE api_tokens SET last_used = ?2 WHERE name = ?1", error);
    if (!s) {
        return Change::Failed;
    }
    BindText(s.get(), 1, name);
    sqlite3_bind_int64(s.get(), 2, at);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return Change::Failed;
    }
    return sqlite3_changes(db) > 0 ? Change::Done : Change::Absent;
}

std::int64_t SqliteOperatorStore::AddWake(const WakeRecord& wake, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db,
                          "INSERT INTO wake_history (machine, requested_by, who, requested_at,"
                          " result, message, sent, back_at, back_by)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          error);
    if (!s) {
        return 0;
    }
    BindBlob(s.get(), 1, wake.machine.data(), wake.machine.size());
    BindText(s.get(), 2, wake.by);
    BindText(s.get(), 3, wake.who);
    sqlite3_bind_int64(s.get(), 4, wake.requestedAt);
    BindText(s.get(), 5, wake.result);
    BindText(s.get(), 6, wake.message);
    BindText(s.get(), 7, JoinTimes(wake.sent));
    if (wake.backAt) {
        sqlite3_bind_int64(s.get(), 8, *wake.backAt);
        BindText(s.get(), 9, wake.backBy);
    }
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return 0;
    }
    return sqlite3_last_insert_rowid(db);
}

OperatorStore::Change SqliteOperatorStore::SaveWake(const WakeRecord& wake, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(
        db, "UPDATE wake_history SET sent = ?2, back_at = ?3, back_by = ?4 WHERE number = ?1",
        error);
    if (!s) {
        return Change::Failed;
    }
    sqlite3_bind_int64(s.get(), 1, wake.number);
    BindText(s.get(), 2, JoinTimes(wake.sent));
    if (wake.backAt) {
        sqlite3_bind_int64(s.get(), 3, *wake.backAt);
        BindText(s.get(), 4, wake.backBy);
    }
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return Change::Failed;
    }
    return sqlite3_changes(db) > 0 ? Change::Done : Change::Absent;
}

std::vector<WakeRecord> SqliteOperatorStore::Wakes(const std::string& machine, std::size_t limit) {
    const std::lock_guard lock(*mutex_);
    std::string error;
    std::vector<WakeRecord> out;
    Statement s = Prepare(db_.get(),
                          "SELECT number, requested_by, who, requested_at, result, message, sent,"
                          " back_at, back_by FROM wake_history WHERE machine = ?1"
                          " ORDER BY number DESC LIMIT ?2",
                          error);
    if (!s) {
        return out;
    }
    BindBlob(s.get(), 1, machine.data(), machine.size());
    sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        WakeRecord w;
        w.number = sqlite3_column_int64(s.get(), 0);
        w.machine = machine;
        w.by = ColumnText(s.get(), 1);
        w.who = ColumnText(s.get(), 2);
        w.requestedAt = sqlite3_column_int64(s.get(), 3);
        w.result = ColumnText(s.get(), 4);
        w.message = ColumnText(s.get(), 5);
        w.sent = SplitTimes(ColumnText(s.get(), 6));
        if (sqlite3_column_type(s.get(), 7) != SQLITE_NULL) {
            w.backAt = sqlite3_column_int64(s.get(), 7);
            w.backBy = ColumnText(s.get(), 8);
        }
        out.push_back(std::move(w));
    }
    return out;
}

long SqliteOperatorStore::PruneWakes(std::int64_t before, std::size_t keep, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db,
                          "DELETE FROM wake_history WHERE requested_at < ?1 OR number IN"
                          " (SELECT number FROM (SELECT number, ROW_NUMBER() OVER"
                          " (PARTITION BY machine ORDER BY number DESC) AS place"
                          " FROM wake_history) WHERE place > ?2)",
                          error);
    if (!s) {
        return -1;
    }
    sqlite3_bind_int64(s.get(), 1, before);
    sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(keep));
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    return sqlite3_changes(db);
}

bool SqliteOperatorStore::AddAudit(const AuditEntry& entry, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(
        db, "INSERT INTO audit_log (at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)", error);
    if (!s) {
        return false;
    }
    sqlite3_bind_int64(s.get(), 1, entry.at);
    BindText(s.get(), 2, entry.actor);
    BindText(s.get(), 3, entry.action);
    BindText(s.get(), 4, entry.detail);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

std::vector<AuditEntry> SqliteOperatorStore::Audit(std::size_t limit) {
    const std::lock_guard lock(*mutex_);
    std::string error;
    std::vector<AuditEntry> out;
    Statement s = Prepare(db_.get(),
                          "SELECT number, at, actor, action, detail FROM audit_log"
                          " ORDER BY number DESC LIMIT ?1",
                          error);
    if (!s) {
        return out;
    }
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        out.push_back(AuditEntry{sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1),
                                 ColumnText(s.get(), 2), ColumnText(s.get(), 3),
                                 ColumnText(s.get(), 4)});
    }
    return out;
}

long SqliteOperatorStore::PruneAudit(std::int64_t before, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db, "DELETE FROM audit_log WHERE at < ?1", error);
    if (!s) {
        return -1;
    }
    sqlite3_bind_int64(s.get(), 1, before);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    return sqlite3_changes(db);
}

// Console operators.

namespace {

// Runs one write of `sql` with `bind` filling its parameters; Done when a row changed,
// Absent when none did.
template <typename Bind>
OperatorStore::Change WriteOne(sqlite3* db, const char* sql, Bind bind, std::string& error) {
    Statement s = Prepare(db, sql, error);
    if (!s) {
        return OperatorStore::Change::Failed;
    }
    bind(s.get());
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return OperatorStore::Change::Failed;
    }
    return sqlite3_changes(db) > 0 ? OperatorStore::Change::Done : OperatorStore::Change::Absent;
}

StoredOperator OperatorRow(sqlite3_stmt* s) {
    StoredOperator op;
    op.name = ColumnText(s, 0);
    op.passwordHash = ColumnText(s, 1);
    op.totpSecret = ColumnBytes(s, 2);
    op.totpLastStep = sqlite3_column_int64(s, 3);
    op.createdAt = sqlite3_column_int64(s, 4);
    return op;
}

constexpr const char* kOperatorColumns =
    "SELECT name, password_hash, totp_secret, totp_last_step, created_at FROM operators";

}  // namespace

OperatorStore::Change SqliteOperatorStore::AddOperator(const StoredOperator& op,
                                                       std::string& error) {
    const std::lock_guard lock(*mutex_);
    const Change c = WriteOne(
        db_.get(),
        "INSERT INTO operators (name, password_hash, totp_secret, totp_last_step, created_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(name) DO NOTHING",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, op.name);
            BindText(s, 2, op.passwordHash);
            if (!op.totpSecret.empty()) {
                BindBlob(s, 3, op.totpSecret.data(), op.totpSecret.size());
            }
            sqlite3_bind_int64(s, 4, op.totpLastStep);
            sqlite3_bind_int64(s, 5, op.createdAt);
        },
        error);
    return c == Change::Absent ? Change::Exists : c;
}

OperatorStore::Change SqliteOperatorStore::RemoveOperator(const std::string& name,
                                                          std::string& error) {
    const std::lock_guard lock(*mutex_);
    return WriteOne(
        db_.get(), "DELETE FROM operators WHERE name = ?1",
        [&](sqlite3_stmt* s) { BindText(s, 1, name); }, error);
}

std::vector<StoredOperator> SqliteOperatorStore::Operators() {
    const std::lock_guard lock(*mutex_);
    std::string error;
    std::vector<StoredOperator> out;
    Statement s =
        Prepare(db_.get(), (std::string(kOperatorColumns) + " ORDER BY name").c_str(), error);
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
        out.push_back(OperatorRow(s.get()));
    }
    return out;
}

std::optional<StoredOperator> SqliteOperatorStore::FindOperator(const std::string& name) {
    const std::lock_guard lock(*mutex_);
    std::string error;
    Statement s =
        Prepare(db_.get(), (std::string(kOperatorColumns) + " WHERE name = ?1").c_str(), error);
    if (!s) {
        return std::nullopt;
    }
    BindText(s.get(), 1, name);
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return OperatorRow(s.get());
}

OperatorStore::Change SqliteOperatorStore::SaveOperatorPassword(const std::string& name,
                                                                const std::string& hash,
                                                                std::string& error) {
    const std::lock_guard lock(*mutex_);
    return WriteOne(
        db_.get(), "UPDATE operators SET password_hash = ?2 WHERE name = ?1",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, name);
            BindText(s, 2, hash);
        },
        error);
}

OperatorStore::Change SqliteOperatorStore::SaveOperatorTotp(const std::string& name,
                                                            const std::string& secret,
                                                            std::string& error) {
    const std::lock_guard lock(*mutex_);
    return WriteOne(
        db_.get(), "UPDATE operators SET totp_secret = ?2, totp_last_step = 0 WHERE name = ?1",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, name);
            if (!secret.empty()) {
                BindBlob(s, 2, secret.data(), secret.size());
            }
        },
        error);
}

OperatorStore::Change SqliteOperatorStore::ClaimTotpStep(const std::string& name, std::int64_t step,
                                                         std::string& error) {
    const std::lock_guard lock(*mutex_);
    const Change c = WriteOne(
        db_.get(),
        "UPDATE operators SET totp_last_step = ?2 WHERE name = ?1 AND totp_last_step < ?2",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, name);
            sqlite3_bind_int64(s, 2, step);
        },
        error);
    return c == Change::Absent ? Change::Exists : c;
}

std::int64_t SqliteOperatorStore::AddSchedule(const StoredSchedule& schedule, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db,
                          "INSERT INTO wake_schedules (machine, days, minute, zone, created_at,"
                          " handled_until) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          error);
    if (!s) {
        return 0;
    }
    BindBlob(s.get(), 1, schedule.machine.data(), schedule.machine.size());
    sqlite3_bind_int64(s.get(), 2, schedule.days);
    sqlite3_bind_int64(s.get(), 3, schedule.minute);
    BindText(s.get(), 4, schedule.zone);
    sqlite3_bind_int64(s.get(), 5, schedule.createdAt);
    sqlite3_bind_int64(s.get(), 6, schedule.handledUntil);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return 0;
    }
    return sqlite3_last_insert_rowid(db);
}

OperatorStore::Change SqliteOperatorStore::RemoveSchedule(std::int64_t number, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db, "DELETE FROM wake_schedules WHERE number = ?1", error);
    if (!s) {
        return Change::Failed;
    }
    sqlite3_bind_int64(s.get(), 1, number);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return Change::Failed;
    }
    return sqlite3_changes(db) > 0 ? Change::Done : Change::Absent;
}

std::vector<StoredSchedule> SqliteOperatorStore::Schedules() {
    const std::lock_guard lock(*mutex_);
    std::string error;
    std::vector<StoredSchedule> out;
    Statement s = Prepare(db_.get(),
                          "SELECT number, machine, days, minute, zone, created_at, handled_until"
                          " FROM wake_schedules ORDER BY number",
                          error);
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
        StoredSchedule row;
        row.number = sqlite3_column_int64(s.get(), 0);
        row.machine = ColumnBytes(s.get(), 1);
        row.days = static_cast<unsigned>(sqlite3_column_int64(s.get(), 2));
        row.minute = sqlite3_column_int(s.get(), 3);
        row.zone = ColumnText(s.get(), 4);
        row.createdAt = sqlite3_column_int64(s.get(), 5);
        row.handledUntil = sqlite3_column_int64(s.get(), 6);
        out.push_back(std::move(row));
    }
    return out;
}

OperatorStore::Change SqliteOperatorStore::SaveScheduleHandled(std::int64_t number,
                                                               std::int64_t until,
                                                               std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s =
        Prepare(db, "UPDATE wake_schedules SET handled_until = ?2 WHERE number = ?1", error);
    if (!s) {
        return Change::Failed;
    }
    sqlite3_bind_int64(s.get(), 1, number);
    sqlite3_bind_int64(s.get(), 2, until);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return Change::Failed;
    }
    return sqlite3_changes(db) > 0 ? Change::Done : Change::Absent;
}

OperatorStore::Change SqliteOperatorStore::ClaimScheduleRun(std::int64_t number, std::int64_t from,
                                                            std::int64_t until,
                                                            std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db,
                          "UPDATE wake_schedules SET handled_until = ?3"
                          " WHERE number = ?1 AND handled_until = ?2",
                          error);
    if (!s) {
        return Change::Failed;
    }
    sqlite3_bind_int64(s.get(), 1, number);
    sqlite3_bind_int64(s.get(), 2, from);
    sqlite3_bind_int64(s.get(), 3, until);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return Change::Failed;
    }
    return sqlite3_changes(db) > 0 ? Change::Done : Change::Absent;
}
}  // namespace vantoro::regserver
