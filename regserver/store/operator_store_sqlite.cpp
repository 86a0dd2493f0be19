/*
 * SQLite-backed operator store: wake history, reachability changes, the audit log, console
 * operators and wake schedules, all kept on one connection. Open opens or creates the file, turns
 * on WAL with full syncs and upgrades the schema; every later method locks mutex_, prepares its
 * statement, binds, steps once or reads rows, and turns SQLite's result into a Change, a count, a
 * number or rows. Claims (a TOTP step, a schedule run, a rehash) are conditional UPDATEs, so the
 * row changes only while it still holds the expected value and sqlite3_changes tells whether this
 * caller won. Read methods swallow errors and return empty results.
 */
#include "regserver/store/operator_store_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "regserver/core/formats.h"
#include "regserver/store/sqlite.h"

namespace vantoro::regserver {
// std::mutex cannot be moved, so holding it through a unique_ptr lets the defaulted move
// operations below compile and keeps the lock object's address fixed while the store is moved
// around.
SqliteOperatorStore::SqliteOperatorStore(SqliteHandle db)
    : db_(std::move(db)), mutex_(std::make_unique<std::mutex>()) {}
SqliteOperatorStore::SqliteOperatorStore(SqliteOperatorStore&&) noexcept = default;
SqliteOperatorStore& SqliteOperatorStore::operator=(SqliteOperatorStore&&) noexcept = default;
SqliteOperatorStore::~SqliteOperatorStore() = default;

// The raw handle is wrapped before rc is checked, so it is closed on every return path, failed
// opens included. When open fails with a handle, sqlite3_errmsg on that handle gives the reason;
// with no handle at all, only an allocation failure is left.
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
    // WAL lets readers go on while another connection writes; synchronous=FULL syncs each commit
    // before it returns.
    if (!Exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)) {
        return std::nullopt;
    }
    // Must run before any method prepares a statement, since those statements name the upgraded
    // tables and columns.
    if (!UpgradeSqliteSchema(db.get(), error)) {
        return std::nullopt;
    }
    return SqliteOperatorStore(std::move(db));
}

// Returns the inserted row's rowid as the record's number, which the caller later passes back in
// wake.number to SaveWake; 0 means failure.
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
    // Identifiers are bound as blobs everywhere here, and SQLite never treats a blob as equal to
    // text, so Wakes must bind the machine the same way to find these rows.
    BindBlob(s.get(), 1, wake.machine);
    BindText(s.get(), 2, wake.by);
    BindText(s.get(), 3, wake.who);
    sqlite3_bind_int64(s.get(), 4, wake.requestedAt);
    BindText(s.get(), 5, wake.result);
    BindText(s.get(), 6, wake.message);
    // All send times go into one text column; Wakes turns it back into a list with SplitTimes.
    BindText(s.get(), 7, JoinTimes(wake.sent));
    // Without a return, parameters 8 and 9 stay unbound and SQLite stores NULL; Wakes reads a NULL
    // back_at as "not back".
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

// Rewrites only the send times and the return. The number must name an existing row; otherwise
// nothing changes and the result is Absent.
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
    // Without backAt, back_at and back_by are bound as nothing and become NULL, clearing any
    // return already saved on the row.
    if (wake.backAt) {
        sqlite3_bind_int64(s.get(), 3, *wake.backAt);
        BindText(s.get(), 4, wake.backBy);
    }
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return Change::Failed;
    }
    // sqlite3_changes counts rows touched by this connection's latest statement; the held mutex
    // keeps another method from running a statement in between.
    return sqlite3_changes(db) > 0 ? Change::Done : Change::Absent;
}

// Newest first by number, at most `limit`. A failed prepare gives an empty list, the same as a
// machine with no wakes. The machine is copied from the argument rather than read from the row.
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
    BindBlob(s.get(), 1, machine);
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

// Shared by the three prunes: the values in `numbers` are bound in order to ?1, ?2 and so on, and
// the result is the number of deleted rows, or -1 with `error` filled.
long SqliteOperatorStore::Prune(const char* sql, std::initializer_list<std::int64_t> numbers,
                                std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    Statement s = Prepare(db, sql, error);
    if (!s) {
        return -1;
    }
    int place = 0;
    for (const std::int64_t n : numbers) {
        sqlite3_bind_int64(s.get(), ++place, n);
    }
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    return sqlite3_changes(db);
}

// A row goes when it is older than `before`, or when it ranks below the machine's newest `keep` by
// number. Example: keep = 3 and one machine's wakes numbered 10 to 14 rank 14 as 1 and 10 as 5, so
// 11 and 10 are deleted however recent they are. keep = 0 deletes every row.
long SqliteOperatorStore::PruneWakes(std::int64_t before, std::size_t keep, std::string& error) {
    return Prune(
        "DELETE FROM wake_history WHERE requested_at < ?1 OR number IN"
        " (SELECT number FROM (SELECT number, ROW_NUMBER() OVER"
        " (PARTITION BY machine ORDER BY number DESC) AS place"
        " FROM wake_history) WHERE place > ?2)",
        {before, static_cast<std::int64_t>(keep)}, error);
}

// Each change is inserted only when its state differs from the machine's latest row, and its time
// is raised to that row's time when it is earlier. Example: latest is (500, silent); (450,
// reachable) is stored at 500, then (600, reachable) stores nothing. Later changes in the same
// batch see earlier inserts because they share the transaction, so repeats within one call
// collapse too.
bool SqliteOperatorStore::AddReach(const std::vector<ReachRecord>& changes, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    // One transaction, one sync, however many machines changed together.
    if (!Exec(db, "BEGIN IMMEDIATE", error)) {
        return false;
    }
    Statement s = Prepare(db,
                          "INSERT INTO reach_history (machine, at, state)"
                          " SELECT ?1, max(?2, coalesce(latest.at, ?2)), ?3 FROM (SELECT 1)"
                          " LEFT JOIN (SELECT at, state FROM reach_history WHERE machine = ?1"
                          " ORDER BY at DESC, number DESC LIMIT 1) AS latest ON 1"
                          " WHERE coalesce(latest.state, '') <> ?3",
                          error);
    // A failed prepare leaves ok false, which skips the loop and leads straight to the rollback.
    bool ok = static_cast<bool>(s);
    for (std::size_t i = 0; ok && i < changes.size(); ++i) {
        // Resetting before each rebind lets the one prepared statement run once per change; on the
        // first pass there is nothing to reset.
        sqlite3_reset(s.get());
        BindBlob(s.get(), 1, changes[i].machine);
        sqlite3_bind_int64(s.get(), 2, changes[i].at);
        BindText(s.get(), 3, changes[i].state);
        if (sqlite3_step(s.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            ok = false;
        }
    }
    s.reset();
    std::string ignored;
    if (!ok) {
        // The rollback's own message goes to `ignored`, so `error` keeps the first failure's
        // message.
        Exec(db, "ROLLBACK", ignored);
        return false;
    }
    // A failed COMMIT would leave the connection inside an open transaction, and the next BEGIN on
    // it would fail; the rollback ends that transaction.
    if (!Exec(db, "COMMIT", error)) {
        Exec(db, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

// Two queries, both newest first: up to `limit` rows from `since` on, then the one latest row
// before `since`. Reversing the combined list makes it oldest first with the starting state at the
// front. Example: limit 3 with three rows after `since` stops before the second query, so no
// leading row; with two rows after, the leading row makes three. limit 0 returns nothing.
std::vector<ReachRecord> SqliteOperatorStore::Reach(const std::string& machine, std::int64_t since,
                                                    std::size_t limit) {
    const std::lock_guard lock(*mutex_);
    std::string error;
    std::vector<ReachRecord> out;
    Statement after = Prepare(db_.get(),
                              "SELECT at, state FROM reach_history WHERE machine = ?1 AND at >= ?2"
                              " ORDER BY at DESC, number DESC LIMIT ?3",
                              error);
    Statement before = Prepare(db_.get(),
                               "SELECT at, state FROM reach_history WHERE machine = ?1 AND at < ?2"
                               " ORDER BY at DESC, number DESC LIMIT ?3",
                               error);
    if (!after || !before) {
        return out;
    }
    // `after` must run first: its rows come first in the newest-first list, so after the reversal
    // the row from `before` comes first.
    for (sqlite3_stmt* s : {after.get(), before.get()}) {
        if (out.size() >= limit) {
            break;
        }
        BindBlob(s, 1, machine);
        sqlite3_bind_int64(s, 2, since);
        // Of the ones before, only the latest: the state the span starts in.
        sqlite3_bind_int64(s, 3, s == after.get() ? static_cast<sqlite3_int64>(limit) : 1);
        while (sqlite3_step(s) == SQLITE_ROW) {
            out.push_back({machine, sqlite3_column_int64(s, 0), ColumnText(s, 1)});
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Ranks each machine's rows newest first, then deletes the rows past `keep`, and the rows older
// than `before` unless they are the latest row, which is kept unless its state is "gone". Example:
// rows at 100 reachable, 200 silent and 300 gone with before = 400 all go; had the row at 300 read
// silent, it would stay.
long SqliteOperatorStore::PruneReach(std::int64_t before, std::size_t keep, std::string& error) {
    return Prune(
        "DELETE FROM reach_history WHERE number IN (SELECT number FROM"
        " (SELECT number, at, state, ROW_NUMBER() OVER (PARTITION BY machine"
        " ORDER BY at DESC, number DESC) AS place FROM reach_history)"
        " WHERE place > ?2 OR (at < ?1 AND (place > 1 OR state = 'gone')))",
        {before, static_cast<std::int64_t>(keep)}, error);
}

// The entry's number is left to the table; entry.number is not written.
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

// Newest first by number; a failed prepare gives an empty list.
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

// Age is the only limit here; no count per actor or action is kept back.
long SqliteOperatorStore::PruneAudit(std::int64_t before, std::string& error) {
    return Prune("DELETE FROM audit_log WHERE at < ?1", {before}, error);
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
    // WriteOne locks nothing itself: each caller holds mutex_ around it, which keeps
    // sqlite3_changes tied to this statement.
    return sqlite3_changes(db) > 0 ? OperatorStore::Change::Done : OperatorStore::Change::Absent;
}

// Column positions follow kOperatorColumns. The TOTP secret is read as bytes because it is written
// as a blob.
StoredOperator OperatorRow(sqlite3_stmt* s) {
    StoredOperator op;
    op.name = ColumnText(s, 0);
    op.passwordHash = ColumnText(s, 1);
    op.totpSecret = ColumnBytes(s, 2);
    op.totpLastStep = sqlite3_column_int64(s, 3);
    op.createdAt = sqlite3_column_int64(s, 4);
    op.stamp = ColumnText(s, 5);
    return op;
}

// Callers append their own WHERE or ORDER BY to this prefix.
constexpr const char* kOperatorColumns =
    "SELECT name, password_hash, totp_secret, totp_last_step, created_at, stamp FROM operators";

// A fresh account stamp: every change that must end the account's sessions writes one.
constexpr const char* kNewStamp = "lower(hex(randomblob(16)))";

}  // namespace

// op.stamp is never read here: the stamp is always made in SQL. A taken name makes ON CONFLICT DO
// NOTHING change no row, and that Absent is reported as Exists. With an empty secret, parameter 3
// stays unbound and is stored as NULL.
OperatorStore::Change SqliteOperatorStore::AddOperator(const StoredOperator& op,
                                                       std::string& error) {
    const std::lock_guard lock(*mutex_);
    // The temporary string lives until the end of the full expression, which includes the WriteOne
    // call, so the pointer from c_str() stays valid while the statement is prepared.
    const Change c = WriteOne(
        db_.get(),
        (std::string("INSERT INTO operators (name, password_hash, totp_secret, totp_last_step, "
                     "created_at, stamp) VALUES (?1, ?2, ?3, ?4, ?5, ") +
         kNewStamp + ") ON CONFLICT(name) DO NOTHING")
            .c_str(),
        [&](sqlite3_stmt* s) {
            BindText(s, 1, op.name);
            BindText(s, 2, op.passwordHash);
            if (!op.totpSecret.empty()) {
                BindBlob(s, 3, op.totpSecret);
            }
            sqlite3_bind_int64(s, 4, op.totpLastStep);
            sqlite3_bind_int64(s, 5, op.createdAt);
        },
        error);
    return c == Change::Absent ? Change::Exists : c;
}

// Absent when no operator has that name.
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

// nullopt stands both for an unknown name and for a failed read; callers cannot tell the two
// apart.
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

// The fresh stamp ends every console session made under the old one.
OperatorStore::Change SqliteOperatorStore::SaveOperatorPassword(const std::string& name,
                                                                const std::string& hash,
                                                                std::string& error) {
    const std::lock_guard lock(*mutex_);
    return WriteOne(
        db_.get(),
        (std::string("UPDATE operators SET password_hash = ?2, stamp = ") + kNewStamp +
         " WHERE name = ?1")
            .c_str(),
        [&](sqlite3_stmt* s) {
            BindText(s, 1, name);
            BindText(s, 2, hash);
        },
        error);
}

// Succeeds only while the stored hash still equals `from`, so a password set in the meantime is
// not overwritten; then, or for an unknown name, the result is Absent. The stamp is not touched,
// so sessions go on.
OperatorStore::Change SqliteOperatorStore::ReplaceOperatorHash(const std::string& name,
                                                               const std::string& from,
                                                               const std::string& to,
                                                               std::string& error) {
    const std::lock_guard lock(*mutex_);
    return WriteOne(
        db_.get(), "UPDATE operators SET password_hash = ?3 WHERE name = ?1 AND password_hash = ?2",
        [&](sqlite3_stmt* s) {
            BindText(s, 1, name);
            BindText(s, 2, from);
            BindText(s, 3, to);
        },
        error);
}

// An empty secret leaves ?2 unbound, so the column becomes NULL and the second factor is off. The
// last step goes back to 0, so any later positive step can be claimed.
OperatorStore::Change SqliteOperatorStore::SaveOperatorTotp(const std::string& name,
                                                            const std::string& secret,
                                                            std::string& error) {
    const std::lock_guard lock(*mutex_);
    return WriteOne(
        db_.get(),
        (std::string("UPDATE operators SET totp_secret = ?2, totp_last_step = 0, stamp = ") +
         kNewStamp + " WHERE name = ?1")
            .c_str(),
        [&](sqlite3_stmt* s) {
            BindText(s, 1, name);
            if (!secret.empty()) {
                BindBlob(s, 2, secret);
            }
        },
        error);
}

// The row changes only when the new step is greater than the stored one. Example: with 100 stored,
// step 101 is Done and stores 101; the same 101 again changes nothing and reads Exists. An unknown
// name also reads Exists, since Absent is mapped to it.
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

// Returns the new row's rowid as the schedule's number, or 0 on failure.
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
    // Bound as a blob, like every machine identifier here; Schedules reads it back as bytes.
    BindBlob(s.get(), 1, schedule.machine);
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

// Ordered by number; a failed prepare gives an empty list.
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

// Writes the mark unconditionally, whatever it held before; ClaimScheduleRun is the guarded form.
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

// A compare-and-swap on the row: two servers that both read handled_until = 1000 and claim 1000 to
// 1060 both run this, and only the first changes the row; the second finds 1060 and gets Absent.
// The mutex orders calls within this process only; across servers, each UPDATE runs atomically
// under the database's write lock.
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
