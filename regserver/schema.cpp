#include "regserver/schema.h"

#include <array>

namespace vantoro::regserver {
namespace {

bool IsSqlite(const SchemaConnection& db) {
    return db.Dialect() == SqlDialect::Sqlite;
}

const char* Now(const SchemaConnection& db) {
    return IsSqlite(db) ? "strftime('%s','now')" : "extract(epoch from now())::bigint";
}

// Adds `column` with `type` unless it is there already (a file from a build that made it
// before versions were counted).
bool AddColumn(SchemaConnection& db, const std::string& column, const std::string& type,
               std::string& error) {
    const std::optional<bool> has = db.HasColumn("registrations", column, error);
    if (!has) {
        return false;
    }
    return *has || db.Exec("ALTER TABLE registrations ADD COLUMN " + column + " " + type, error);
}

// One row per identifier; identifiers are raw bytes, possibly not UTF-8.
bool CreateRegistrations(SchemaConnection& db, std::string& error) {
    return db.Exec(std::string("CREATE TABLE IF NOT EXISTS registrations (id ") +
                       (IsSqlite(db) ? "BLOB" : "BYTEA") +
                       " PRIMARY KEY NOT NULL, kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT)",
                   error);
}

// Registrations expire: rows from before that are counted from now, so none goes at the
// first start.
bool AddRegisteredAt(SchemaConnection& db, std::string& error) {
    const std::optional<bool> has = db.HasColumn("registrations", "registered_at", error);
    if (!has) {
        return false;
    }
    if (*has) {
        return true;
    }
    return db.Exec(std::string("ALTER TABLE registrations ADD COLUMN registered_at ") +
                       (IsSqlite(db) ? "INTEGER" : "BIGINT") + " NOT NULL DEFAULT 0",
                   error) &&
           db.Exec(std::string("UPDATE registrations SET registered_at = ") + Now(db), error);
}

// Where the rendezvous last heard from each machine.
bool AddEndpoint(SchemaConnection& db, std::string& error) {
    const char* bigint = IsSqlite(db) ? "INTEGER" : "BIGINT";
    return AddColumn(db, "endpoint_address", "TEXT", error) &&
           AddColumn(db, "endpoint_port", "INTEGER", error) &&
           AddColumn(db, "last_seen", bigint, error);
}

// Expiry looks rows up by age; without the index it reads the whole table each hour.
bool IndexRegisteredAt(SchemaConnection& db, std::string& error) {
    return db.Exec(
        "CREATE INDEX IF NOT EXISTS registrations_registered_at ON registrations (registered_at)",
        error);
}

// The address each registration came from, so the per-address cap holds across a
// restart. Rows from before it have none and count towards the total only.
bool AddSourceAddress(SchemaConnection& db, std::string& error) {
    return AddColumn(db, "source_address", "TEXT", error);
}

using Step = bool (*)(SchemaConnection&, std::string&);
// Step n (from 1) is kSteps[n - 1]. Append only: a database remembers how far it got.
constexpr std::array<Step, 5> kSteps = {CreateRegistrations, AddRegisteredAt, AddEndpoint,
                                        IndexRegisteredAt, AddSourceAddress};

bool RunSteps(SchemaConnection& db, std::string& error) {
    if (!db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error)) {
        return false;
    }
    const std::optional<long long> current =
        db.QueryNumber("SELECT coalesce(max(version), 0) FROM schema_version", error);
    if (!current) {
        return false;
    }
    if (*current > LatestSchemaVersion()) {
        error = "the database's schema is version " + std::to_string(*current) +
                ", newer than this server's " + std::to_string(LatestSchemaVersion()) +
                ": run a server at least as new as the one that last upgraded it";
        return false;
    }
    if (*current == LatestSchemaVersion()) {
        return true;
    }
    for (long long step = *current; step < LatestSchemaVersion(); ++step) {
        if (!kSteps[static_cast<std::size_t>(step)](db, error)) {
            error = "schema step " + std::to_string(step + 1) + ": " + error;
            return false;
        }
    }
    return db.Exec("DELETE FROM schema_version", error) &&
           db.Exec("INSERT INTO schema_version (version) VALUES (" +
                       std::to_string(LatestSchemaVersion()) + ")",
                   error);
}

}  // namespace

int LatestSchemaVersion() {
    return static_cast<int>(kSteps.size());
}

bool UpgradeSchema(SchemaConnection& db, std::string& error) {
    // Several servers may start at once on one PostgreSQL: the first upgrades, the others
    // wait on the lock and then find nothing left to do.
    const char* begin =
        IsSqlite(db) ? "BEGIN IMMEDIATE" : "BEGIN; SELECT pg_advisory_xact_lock(7318470225)";
    if (!db.Exec(begin, error)) {
        return false;
    }
    if (RunSteps(db, error) && db.Exec("COMMIT", error)) {
        return true;
    }
    std::string ignored;
    db.Exec("ROLLBACK", ignored);
    return false;
}

}  // namespace vantoro::regserver
