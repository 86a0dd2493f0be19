// The database's layout as one ordered list of steps, shared by the SQLite and PostgreSQL
// stores: a schema_version table holds the number of the last step run, and opening a
// database runs the steps after it, in order, in one transaction with the new number. A
// database that predates the table (an older SQLite file) is brought up the same way:
// each step looks at what is there before adding to it, so nothing is lost.
#pragma once

#include <optional>
#include <string>

namespace vantoro::regserver {

enum class SqlDialect { Sqlite, Postgres };

// What the steps need of a connection; each store implements it over its own handle.
class SchemaConnection {
  public:
    virtual ~SchemaConnection() = default;
    virtual SqlDialect Dialect() const = 0;
    // Runs one or more statements; false with `error` filled.
    virtual bool Exec(const std::string& sql, std::string& error) = 0;
    // The first column of the first row as a number; nullopt (and `error`) on failure.
    virtual std::optional<long long> QueryNumber(const std::string& sql, std::string& error) = 0;
    virtual std::optional<bool> HasColumn(const std::string& table, const std::string& column,
                                          std::string& error) = 0;
};

// The number of the newest step this build knows.
int LatestSchemaVersion();

// Brings the database up to LatestSchemaVersion(). Refuses a database made by a newer
// build (a higher version): its layout may mean something this one cannot keep.
bool UpgradeSchema(SchemaConnection& db, std::string& error);

}  // namespace vantoro::regserver
