/*
 * Wraps the SQLite C calls the stores need so that each returns its failure as text: statements
 * are prepared into owning handles, a kept one is run through a StatementUse that resets it
 * afterwards, and parameters are bound either copied or in place. Columns come back as
 * std::string, with NULL read as empty. The schema steps reach a connection through the private
 * SchemaConnection adapter below, which UpgradeSqliteSchema builds on the stack around the raw
 * handle and hands to UpgradeSchema.
 */
#include "regserver/store/sqlite.h"

#include <optional>

#include "regserver/store/schema.h"

namespace vantoro::regserver {
namespace {

// The schema steps' view of one SQLite connection.
class SqliteSchema final : public SchemaConnection {
  public:
    explicit SqliteSchema(sqlite3* db) : db_(db) {}
    SqlDialect Dialect() const override { return SqlDialect::Sqlite; }
    bool Exec(const std::string& sql, std::string& error) override {
        return regserver::Exec(db_, sql.c_str(), error);
    }
    std::optional<long long> QueryNumber(const std::string& sql, std::string& error) override {
        // A one-off statement, not a kept one: it is finalized when `stmt` leaves scope, on the
        // failure paths as well.
        Statement stmt = Prepare(db_, sql.c_str(), error);
        if (!stmt) {
            return std::nullopt;
        }
        // A query that yields no row gives nullopt, just as one that fails does.
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
            error = sqlite3_errmsg(db_);
            return std::nullopt;
        }
        return sqlite3_column_int64(stmt.get(), 0);
    }
    std::optional<bool> HasColumn(const std::string& table, const std::string& column,
                                  std::string& error) override {
        Statement columns = Prepare(db_, ("PRAGMA table_info(" + table + ")").c_str(), error);
        if (!columns) {
            return std::nullopt;
        }
        while (sqlite3_step(columns.get()) == SQLITE_ROW) {
            if (ColumnBytes(columns.get(), 1) == column) {
                return true;
            }
        }
        return false;
    }

  private:
    sqlite3* db_;
};

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const {
    // sqlite3_close_v2 puts off the close while statements are still unfinalized, so the
    // connection goes once the last of them is finalized.
    sqlite3_close_v2(db);
}

Statement Prepare(sqlite3* db, const char* sql, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    // On failure `raw` stays null, so the returned Statement is empty and callers test it with
    // !stmt; -1 makes SQLite read `sql` up to its terminating NUL.
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return Statement(raw);
}

Statement PrepareToKeep(sqlite3* db, const char* sql, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is long-lived, so it is not built in
    // the connection's small short-term memory.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return Statement(raw);
}

bool Run(sqlite3* db, const Statement& stmt, std::string& error) {
    // The StatementUse resets the statement and clears its bindings when Run returns, on success
    // or failure; the caller binds before calling Run.
    const StatementUse use(stmt);
    // Any result but SQLITE_DONE, SQLITE_ROW included, counts as a failure here.
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // sqlite3_exec's own message is preferred; it is copied into `error` before sqlite3_free
        // releases it, and freeing a null message does nothing.
        error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

void BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
    // The length is passed, so the bytes need no terminating NUL and may contain NULs; size_t is
    // narrowed to int.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindBlob(sqlite3_stmt* stmt, int index, const void* data, std::size_t size) {
    sqlite3_bind_blob(stmt, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

void BindBlob(sqlite3_stmt* stmt, int index, std::string_view bytes) {
    BindBlob(stmt, index, bytes.data(), bytes.size());
}

void BindTextInPlace(sqlite3_stmt* stmt, int index, std::string_view text) {
    // SQLITE_STATIC keeps only the pointer: the bytes must stay valid until StatementUse's
    // sqlite3_clear_bindings replaces the parameter.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BindBlobInPlace(sqlite3_stmt* stmt, int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
    // The blob pointer is fetched before the byte count; a zero-length value also comes back as a
    // null pointer, so it reads as empty just like NULL.
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    // Built from a NUL-terminated char*, so the text stops at its first NUL byte.
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

bool UpgradeSqliteSchema(sqlite3* db, std::string& error) {
    // The adapter only borrows `db` and lives just for this call.
    SqliteSchema schema(db);
    return UpgradeSchema(schema, error);
}

}  // namespace vantoro::regserver
