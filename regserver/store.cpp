/*
 * Keeps registrations in one SQLite table. Open creates or upgrades that table and returns a
 * movable store. Register, Withdraw, Find, Expire and Ids each prepare a new statement while
 * holding one shared mutex. The mutex sits on the heap because a std::mutex cannot be moved.
 * Identifiers are bound and read as blobs so arbitrary bytes come back unchanged. Failures are
 * reported as Outcome::Failed, nullopt or -1, with the SQLite message in the caller's error string
 * where one is passed.
 */
#include "regserver/store.h"

#include <sqlite3.h>

#include <utility>

namespace vantoro::regserver {
namespace {

// A unique_ptr never calls this on a null pointer, so an empty Statement from a failed Prepare
// needs no special case.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// On failure SQLite leaves raw null, so callers test the returned Statement with !stmt and find
// the message in error. The -1 length reads the SQL up to its terminating NUL.
Statement Prepare(sqlite3* db, const char* sql, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return Statement(raw);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the source buffer need not outlive
// the step.
void BindText(sqlite3_stmt* stmt, int index, const char* data, std::size_t size) {
    sqlite3_bind_text(stmt, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

void BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
    // Identifiers are raw 8-bit bytes, possibly not UTF-8: kept as they came.
    sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// The blob accessor returns the stored bytes for text columns too. The size is read after the
// pointer, which is the call order SQLite documents. A NULL column gives a null pointer and thus
// an empty string, so NULL and empty look alike here.
std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

// Runs every semicolon-separated statement in sql. The message buffer belongs to SQLite and is
// released with sqlite3_free, which accepts null.
bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Databases made before registrations could expire lack their time: the column is added
// and their rows counted from now, so none expires at the first start.
bool Migrate(sqlite3* db, std::string& error) {
    bool hasTime = false;
    {
        // Each result row describes one column of the table, and the column's name is in result
        // column 1.
        Statement columns = Prepare(db, "PRAGMA table_info(registrations)", error);
        if (!columns) {
            return false;
        }
        while (sqlite3_step(columns.get()) == SQLITE_ROW) {
            hasTime = hasTime || ColumnBytes(columns.get(), 1) == "registered_at";
        }
    }
    if (hasTime) {
        return true;
    }
    // BEGIN IMMEDIATE takes the write lock first, so adding the column and backfilling it commit
    // together. The DEFAULT 0 is required because SQLite rejects adding a NOT NULL column without
    // a non-null default. The UPDATE then replaces that 0 with the current time.
    if (Exec(db,
             "BEGIN IMMEDIATE;"
             "ALTER TABLE registrations ADD COLUMN registered_at INTEGER NOT NULL DEFAULT 0;"
             "UPDATE registrations SET registered_at = strftime('%s','now');"
             "COMMIT;",
             error)) {
        return true;
    }
    // A failure partway through the script can leave the transaction open, so it is rolled back.
    // The rollback's own error is dropped so that the first message stays in error.
    std::string ignored;
    Exec(db, "ROLLBACK", ignored);
    return false;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

RegistrationStore::RegistrationStore(SqliteHandle db)
    : db_(std::move(db)), mutex_(std::make_unique<std::mutex>()) {}
RegistrationStore::RegistrationStore(RegistrationStore&& other) noexcept = default;
RegistrationStore& RegistrationStore::operator=(RegistrationStore&&) noexcept = default;
RegistrationStore::~RegistrationStore() = default;

std::optional<RegistrationStore> RegistrationStore::Open(const std::string& path,
                                                         std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite can hand back a handle even when the open fails, so it is owned before rc is checked
    // and closed on every path.
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return std::nullopt;
    }
    // Another process holding the file may delay a change this long; the client waits
    // 5000 ms for an answer, so the failure answer must come well before that.
    sqlite3_busy_timeout(db.get(), 2000);
    // WAL with FULL sync: a commit is on disk before "Success" leaves, so a crash after
    // the answer loses nothing.
    if (!Exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) ||
        !Exec(db.get(),
              "CREATE TABLE IF NOT EXISTS registrations ("
              " id BLOB PRIMARY KEY NOT NULL,"
              " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT,"
              " registered_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))",
              error) ||
        !Migrate(db.get(), error)) {
        return std::nullopt;
    }
    return RegistrationStore(std::move(db));
}

// The existence check and the write run under the same lock. Example: with overwrites 0 and no
// row, the DO NOTHING insert changes one row and returns Stored. With overwrites 1 and an existing
// row, the upsert changes one row and returns Replaced. With overwrites 0 and an existing row,
// Exists is returned before anything is written.
RegistrationStore::Outcome RegistrationStore::Register(const Registration& reg,
                                                       std::string& error) {
    const std::lock_guard lock(*mutex_);
    // One statement each way, so each change is one (implicit) transaction.
    const char* sql = reg.overwrites > 0
                          ? "INSERT INTO registrations (id, kap, wkp, akp, registered_at)"
                            " VALUES (?1, ?2, ?3, ?4, strftime('%s','now'))"
                            " ON CONFLICT(id) DO UPDATE SET kap = ?2, wkp = ?3, akp = ?4,"
                            " registered_at = strftime('%s','now')"
                          : "INSERT INTO registrations (id, kap, wkp, akp, registered_at)"
                            " VALUES (?1, ?2, ?3, ?4, strftime('%s','now'))"
                            " ON CONFLICT(id) DO NOTHING";
    // Whether a row was there decides "Replaced" against "Stored"; read in the same lock.
    bool existed = false;
    {
        Statement find = Prepare(db_.get(), "SELECT 1 FROM registrations WHERE id = ?1", error);
        if (!find) {
            return Outcome::Failed;
        }
        BindBlob(find.get(), 1, reg.id);
        const int rc = sqlite3_step(find.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            return Outcome::Failed;
        }
        existed = rc == SQLITE_ROW;
    }
    if (existed && reg.overwrites == 0) {
        return Outcome::Exists;
    }
    Statement stmt = Prepare(db_.get(), sql, error);
    if (!stmt) {
        return Outcome::Failed;
    }
    BindBlob(stmt.get(), 1, reg.id);
    BindText(stmt.get(), 2, reg.kap.data(), reg.kap.size());
    BindText(stmt.get(), 3, reg.wkp.data(), reg.wkp.size());
    // A missing akp is stored as SQL NULL, which Find can tell apart from an empty value.
    if (reg.akp) {
        BindText(stmt.get(), 4, reg.akp->data(), reg.akp->size());
    } else {
        sqlite3_bind_null(stmt.get(), 4);
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        return Outcome::Failed;
    }
    if (sqlite3_changes(db_.get()) == 0) {
        return Outcome::Exists;  // another process took it between the two statements
    }
    return existed ? Outcome::Replaced : Outcome::Stored;
}

// No existence check is needed here: the change count alone tells Removed from Absent.
RegistrationStore::Outcome RegistrationStore::Withdraw(const std::string& id, std::string& error) {
    const std::lock_guard lock(*mutex_);
    Statement stmt = Prepare(db_.get(), "DELETE FROM registrations WHERE id = ?1", error);
    if (!stmt) {
        return Outcome::Failed;
    }
    BindBlob(stmt.get(), 1, id);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        return Outcome::Failed;
    }
    return sqlite3_changes(db_.get()) > 0 ? Outcome::Removed : Outcome::Absent;
}

// A failed prepare, a step error and a missing row all give nullopt, and the error text is
// discarded.
std::optional<StoredRegistration> RegistrationStore::Find(const std::string& id) {
    const std::lock_guard lock(*mutex_);
    std::string error;
    Statement stmt =
        Prepare(db_.get(), "SELECT id, kap, wkp, akp FROM registrations WHERE id = ?1", error);
    if (!stmt) {
        return std::nullopt;
    }
    BindBlob(stmt.get(), 1, id);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    StoredRegistration out{ColumnBytes(stmt.get(), 0), ColumnBytes(stmt.get(), 1),
                           ColumnBytes(stmt.get(), 2), std::nullopt};
    // The column type is checked because ColumnBytes would turn NULL into an empty string.
    if (sqlite3_column_type(stmt.get(), 3) != SQLITE_NULL) {
        out.akp = ColumnBytes(stmt.get(), 3);
    }
    return out;
}

// The comparison is strict, so a row exactly age seconds old stays. Example: age 86400 with now at
// 1000000 deletes rows whose registered_at is below 913600. The result is the number of rows
// deleted, or -1 on error.
long RegistrationStore::Expire(std::chrono::seconds age, std::string& error) {
    const std::lock_guard lock(*mutex_);
    Statement stmt =
        Prepare(db_.get(),
                "DELETE FROM registrations WHERE registered_at < strftime('%s','now') - ?1", error);
    if (!stmt) {
        return -1;
    }
    sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(age.count()));
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        return -1;
    }
    return sqlite3_changes(db_.get());
}

std::vector<std::string> RegistrationStore::Ids() {
    const std::lock_guard lock(*mutex_);
    std::vector<std::string> ids;
    std::string error;
    // Blob keys sort by byte order. If the prepare fails or a step errors, the list holds whatever
    // was read before that point, possibly nothing.
    Statement stmt = Prepare(db_.get(), "SELECT id FROM registrations ORDER BY id", error);
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        ids.push_back(ColumnBytes(stmt.get(), 0));
    }
    return ids;
}

}  // namespace vantoro::regserver
