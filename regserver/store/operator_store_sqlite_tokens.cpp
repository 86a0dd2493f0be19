// The operator store's API tokens on SQLite: adding, removing, listing and their last use.
#include "regserver/store/operator_store_sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "regserver/core/formats.h"
#include "regserver/store/sqlite.h"

namespace vantoro::regserver {
// Takes the write lock up front with BEGIN IMMEDIATE, so the token row and its machine rows land
// together or not at all. The result is Exists when the name is taken, Failed (rolled back) on any
// error, and Done only after COMMIT succeeds.
OperatorStore::Change SqliteOperatorStore::AddToken(const StoredToken& token, std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    if (!Exec(db, "BEGIN IMMEDIATE", error)) {
        return Change::Failed;
    }
    // Rolls back into a throwaway string, so the first error message stays in `error`.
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
    // Zero changes means ON CONFLICT(name) skipped the row because a token of that name already
    // exists. Rolling back leaves that token and its machines as they were.
    if (sqlite3_changes(db) == 0) {
        std::string ignored;
        Exec(db, "ROLLBACK", ignored);
        return Change::Exists;
    }
    // OR IGNORE: a machine listed twice in token.machines yields one row, not a failure.
    Statement machine = Prepare(
        db, "INSERT OR IGNORE INTO api_token_machines (token, machine) VALUES (?1, ?2)", error);
    if (!machine) {
        return fail();
    }
    for (const std::string& id : token.machines) {
        // Reset before rebinding, so the one prepared insert can run again for each machine.
        sqlite3_reset(machine.get());
        BindText(machine.get(), 1, token.name);
        BindBlob(machine.get(), 2, id);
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

// Deletes the machine rows first, then the token, in one transaction. `removed` ends up holding
// only the second DELETE's count, so Absent means no token had that name, even if stray machine
// rows were deleted.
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
        // When Prepare failed, `error` already holds its message and is kept; only a failed step
        // reads sqlite3_errmsg.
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
    // A failed COMMIT is rolled back so the connection is not left inside an open transaction.
    if (!Exec(db, "COMMIT", error)) {
        std::string ignored;
        Exec(db, "ROLLBACK", ignored);
        return Change::Failed;
    }
    return removed > 0 ? Change::Done : Change::Absent;
}

// Gathers tokens keyed by name, then attaches machines to them. The output comes out sorted by
// name (std::map order), with each token's machines in machine order. nullopt only when a query
// fails to prepare; a failing step just ends that loop early.
std::optional<std::vector<StoredToken>> SqliteOperatorStore::Tokens(std::string& error) {
    const std::lock_guard lock(*mutex_);
    sqlite3* db = db_.get();
    std::map<std::string, StoredToken> byName;
    Statement tokens =
        Prepare(db, "SELECT name, hash, read_only, created_at, last_used FROM api_tokens", error);
    if (!tokens) {
        return std::nullopt;
    }
    while (sqlite3_step(tokens.get()) == SQLITE_ROW) {
        StoredToken t;
        t.name = reinterpret_cast<const char*>(sqlite3_column_text(tokens.get(), 0));
        const std::string hash = ColumnBytes(tokens.get(), 1);
        // t.hash has a fixed size; a stored hash of any other length drops the whole token from
        // the list.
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
    if (!machines) {
        return std::nullopt;
    }
    while (sqlite3_step(machines.get()) == SQLITE_ROW) {
        const std::string name =
            reinterpret_cast<const char*>(sqlite3_column_text(machines.get(), 0));
        // Machine rows whose token was skipped or is missing are dropped.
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

// A single UPDATE, so it is its own implicit transaction; Absent when no token has that name.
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

}  // namespace vantoro::regserver
