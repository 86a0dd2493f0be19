// SQLite as both of the server's SQLite stores use it: the connection and statement owners,
// statements prepared and run with their errors as text, parameters bound as text or as raw
// bytes, columns read back, and the schema steps (schema.h) run on a connection.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantoro::regserver {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StatementCloser {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Null with `error` filled when `sql` does not compile.
Statement Prepare(sqlite3* db, const char* sql, std::string& error);
// The same for a statement kept for the connection's life and run again and again: SQLite
// is told so, and it is used through a StatementUse each time.
Statement PrepareToKeep(sqlite3* db, const char* sql, std::string& error);

// One use of a kept statement: when it ends the statement is reset and its parameters
// cleared, so the next use starts clean, its implicit transaction ends, and no parameter
// bound without a copy outlives the bytes it points at.
class StatementUse {
  public:
    explicit StatementUse(const Statement& stmt) : stmt_(stmt.get()) {}
    ~StatementUse() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

// Runs a kept statement that returns no rows; false with `error` filled.
bool Run(sqlite3* db, const Statement& stmt, std::string& error);

// Runs statements that return no rows; false with `error` filled.
bool Exec(sqlite3* db, const char* sql, std::string& error);

// Copied at once (SQLITE_TRANSIENT): the caller's string may go away before the step.
void BindText(sqlite3_stmt* stmt, int index, std::string_view text);
// Identifiers and secrets are raw 8-bit bytes, possibly not UTF-8: kept as they came.
void BindBlob(sqlite3_stmt* stmt, int index, const void* data, std::size_t size);
void BindBlob(sqlite3_stmt* stmt, int index, std::string_view bytes);
// Without a copy, for a StatementUse's parameters: the bytes must outlive that use.
void BindTextInPlace(sqlite3_stmt* stmt, int index, std::string_view text);
void BindBlobInPlace(sqlite3_stmt* stmt, int index, std::string_view bytes);

// A column's bytes, text or blob alike; empty for NULL.
std::string ColumnBytes(sqlite3_stmt* stmt, int column);
std::string ColumnText(sqlite3_stmt* stmt, int column);

// Brings a database file's layout up to date (schema.h); both the registrations' and the
// operator side's connections run it at open, so either may be first.
bool UpgradeSqliteSchema(sqlite3* db, std::string& error);

}  // namespace vantoro::regserver
