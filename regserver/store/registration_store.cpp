/*
 * Keeps machine registrations in one SQLite table over a single connection, guarded by a recursive
 * mutex, with the frequent statements prepared once in Kept. Register, Withdraw and Expire change
 * rows and then report each affected id to the change listener outside the lock, because the
 * listener reads the store back. BeginGroup and EndGroup bracket several changes in one IMMEDIATE
 * transaction; the mutex stays held between them, and queued notifications are delivered only if
 * the group commits. Reads use the kept find statement or prepare a fresh query on each call.
 */
#include "regserver/store/registration_store.h"

#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "regserver/store/sqlite.h"

namespace vantoro::regserver {
namespace {

// The column order must match the indices ReadRegistration reads, 0 (id) through 8
// (source_address).
constexpr std::string_view kSelectRegistration =
    "SELECT id, kap, wkp, akp, registered_at, endpoint_address, endpoint_port, last_seen,"
    " source_address FROM registrations";

// akp and lastSeen stay unset when their column is NULL. The endpoint is set only when both
// address and port are non-NULL, so a half-filled pair reads as no endpoint.
StoredRegistration ReadRegistration(sqlite3_stmt* stmt) {
    StoredRegistration out;
    out.id = ColumnBytes(stmt, 0);
    out.kap = ColumnBytes(stmt, 1);
    out.wkp = ColumnBytes(stmt, 2);
    if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
        out.akp = ColumnBytes(stmt, 3);
    }
    out.registeredAt = sqlite3_column_int64(stmt, 4);
    if (sqlite3_column_type(stmt, 5) != SQLITE_NULL &&
        sqlite3_column_type(stmt, 6) != SQLITE_NULL) {
        out.endpoint = SavedEndpoint{ColumnBytes(stmt, 5),
                                     static_cast<std::uint16_t>(sqlite3_column_int(stmt, 6))};
    }
    if (sqlite3_column_type(stmt, 7) != SQLITE_NULL) {
        out.lastSeen = sqlite3_column_int64(stmt, 7);
    }
    out.source = ColumnBytes(stmt, 8);
    return out;
}

}  // namespace

// Prepared once per connection: parsing them again on every change showed in the profile.
struct RegistrationStore::Kept {
    Statement exists;
    Statement insert;  // a new identifier only
    Statement upsert;  // new, or overwriting what is there
    Statement remove;
    Statement find;
    // Both sighting updates also match on kap, so a sighting reported under a key that has since
    // been replaced changes no row.
    Statement seenMoved;
    Statement seenStayed;
    Statement begin;
    Statement beginImmediate;
    Statement commit;
    Statement rollback;

    // Prepares the table in order and stops at the first failure, leaving PrepareToKeep's message
    // in `error`. findSql outlives the loop, so its c_str() stays valid while it is prepared. Note
    // that upsert clears endpoint and last_seen, so an overwritten registration reads as never
    // seen until SaveSeen runs for it.
    bool Prepare(sqlite3* db, std::string& error) {
        const std::string findSql = std::string(kSelectRegistration) + " WHERE id = ?1";
        const struct {
            Statement* into;
            const char* sql;
        } all[] = {
            {&exists, "SELECT 1 FROM registrations WHERE id = ?1"},
            {&insert,
             "INSERT INTO registrations (id, kap, wkp, akp, registered_at, source_address)"
             " VALUES (?1, ?2, ?3, ?4, strftime('%s','now'), ?5) ON CONFLICT(id) DO NOTHING"},
            {&upsert,
             "INSERT INTO registrations (id, kap, wkp, akp, registered_at, source_address)"
             " VALUES (?1, ?2, ?3, ?4, strftime('%s','now'), ?5)"
             " ON CONFLICT(id) DO UPDATE SET kap = ?2, wkp = ?3, akp = ?4,"
             " registered_at = strftime('%s','now'), endpoint_address = NULL,"
             " endpoint_port = NULL, last_seen = NULL, source_address = ?5"},
            {&remove, "DELETE FROM registrations WHERE id = ?1"},
            {&find, findSql.c_str()},
            {&seenMoved,
             "UPDATE registrations SET endpoint_address = ?4, endpoint_port = ?5,"
             " last_seen = ?3 WHERE id = ?1 AND kap = ?2"},
            {&seenStayed, "UPDATE registrations SET last_seen = ?3 WHERE id = ?1 AND kap = ?2"},
            {&begin, "BEGIN"},
            // IMMEDIATE: the write lock is taken now, so no statement in a group waits for it.
            {&beginImmediate, "BEGIN IMMEDIATE"},
            {&commit, "COMMIT"},
            {&rollback, "ROLLBACK"},
        };
        for (const auto& [into, sql] : all) {
            *into = PrepareToKeep(db, sql, error);
            if (!*into) {
                return false;
            }
        }
        return true;
    }
};

// The mutex lives on the heap because std::recursive_mutex cannot be moved; this lets the
// defaulted move operations below work.
RegistrationStore::RegistrationStore(SqliteHandle db, std::unique_ptr<Kept> kept)
    : db_(std::move(db)),
      kept_(std::move(kept)),
      mutex_(std::make_unique<std::recursive_mutex>()) {}
RegistrationStore::RegistrationStore(RegistrationStore&& other) noexcept = default;
RegistrationStore& RegistrationStore::operator=(RegistrationStore&&) noexcept = default;
RegistrationStore::~RegistrationStore() = default;

std::optional<RegistrationStore> RegistrationStore::Open(const std::string& path,
                                                         std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 leaves raw null only when it could not allocate a connection, hence this
        // message.
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return std::nullopt;
    }
    // Another process holding the file may delay a change this long; the client waits
    // 5000 ms for an answer, so the failure answer must come well before that.
    sqlite3_busy_timeout(db.get(), 2000);
    // WAL with FULL sync: a commit is on disk before "Success" leaves, so a crash after
    // the answer loses nothing.
    if (!Exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) ||
        !UpgradeSqliteSchema(db.get(), error)) {
        return std::nullopt;
    }
    // Prepared only after the schema upgrade, since preparing fails on a table or column that is
    // not there yet.
    auto kept = std::make_unique<Kept>();
    if (!kept->Prepare(db.get(), error)) {
        return std::nullopt;
    }
    return RegistrationStore(std::move(db), std::move(kept));
}

// Notifies only for Stored or Replaced; Exists and Failed changed no row.
RegistrationStore::Outcome RegistrationStore::Register(const Registration& reg,
                                                       std::string& error) {
    const Outcome outcome = RegisterLocked(reg, error);
    if (outcome == Outcome::Stored || outcome == Outcome::Replaced) {
        Changed(reg.id);
    }
    return outcome;
}

// Runs under the mutex: a read that decides between Exists, Stored and Replaced, then a single
// write.
RegistrationStore::Outcome RegistrationStore::RegisterLocked(const Registration& reg,
                                                             std::string& error) {
    const std::lock_guard lock(*mutex_);
    // Whether a row was there decides "Replaced" against "Stored"; read in the same lock.
    bool existed = false;
    {
        const StatementUse find(kept_->exists);
        BindBlobInPlace(find.get(), 1, reg.id);
        const int rc = sqlite3_step(find.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            return Outcome::Failed;
        }
        existed = rc == SQLITE_ROW;
    }  // reset here: the read ends before the write below starts
    // With overwrites at 0, an existing row is answered as Exists without writing. With overwrites
    // above 0, upsert is chosen and replaces the row.
    if (existed && reg.overwrites == 0) {
        return Outcome::Exists;
    }
    // One statement each way, so each change is one (implicit) transaction.
    const StatementUse stmt(reg.overwrites > 0 ? kept_->upsert : kept_->insert);
    BindBlobInPlace(stmt.get(), 1, reg.id);
    BindTextInPlace(stmt.get(), 2, std::string_view(reg.kap.data(), reg.kap.size()));
    BindTextInPlace(stmt.get(), 3, std::string_view(reg.wkp.data(), reg.wkp.size()));
    if (reg.akp) {
        BindTextInPlace(stmt.get(), 4, std::string_view(reg.akp->data(), reg.akp->size()));
    } else {
        sqlite3_bind_null(stmt.get(), 4);
    }
    // An empty source is stored as NULL rather than as an empty string.
    if (reg.source.empty()) {
        sqlite3_bind_null(stmt.get(), 5);
    } else {
        BindTextInPlace(stmt.get(), 5, reg.source);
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

// Removed when the DELETE hit a row, Absent otherwise. The listener runs only for Removed, after
// the lock's scope has closed.
RegistrationStore::Outcome RegistrationStore::Withdraw(const std::string& id, std::string& error) {
    Outcome outcome = Outcome::Failed;
    {
        const std::lock_guard lock(*mutex_);
        const StatementUse stmt(kept_->remove);
        BindBlobInPlace(stmt.get(), 1, id);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            return Outcome::Failed;
        }
        outcome = sqlite3_changes(db_.get()) > 0 ? Outcome::Removed : Outcome::Absent;
    }
    if (outcome == Outcome::Removed) {
        Changed(id);
    }
    return outcome;
}

// nullopt both when no row matches and when the step fails; the two cases cannot be told apart
// here.
std::optional<StoredRegistration> RegistrationStore::Find(const std::string& id) {
    const std::lock_guard lock(*mutex_);
    const StatementUse stmt(kept_->find);
    BindBlobInPlace(stmt.get(), 1, id);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return ReadRegistration(stmt.get());
}

// Prepares a fresh statement each call and discards its error. A failed prepare gives an empty
// list, and a failing step gives the rows read so far.
std::vector<StoredRegistration> RegistrationStore::All() {
    const std::lock_guard lock(*mutex_);
    std::vector<StoredRegistration> all;
    std::string error;
    Statement stmt =
        Prepare(db_.get(), (std::string(kSelectRegistration) + " ORDER BY id").c_str(), error);
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        all.push_back(ReadRegistration(stmt.get()));
    }
    return all;
}

// `visit` runs with the mutex held and the select still open, so other threads' store calls wait
// until the whole walk ends.
void RegistrationStore::ForEach(const std::function<void(const StoredRegistration&)>& visit) {
    const std::lock_guard lock(*mutex_);
    std::string error;
    Statement stmt = Prepare(db_.get(), std::string(kSelectRegistration).c_str(), error);
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        visit(ReadRegistration(stmt.get()));
    }
}

// `from` is inclusive: passing the last id of the previous page returns that id again as the first
// row. Ids compare as blobs, bytewise.
std::vector<StoredRegistration> RegistrationStore::Page(const std::string& from,
                                                        std::size_t limit) {
    const std::lock_guard lock(*mutex_);
    std::vector<StoredRegistration> page;
    std::string error;
    Statement stmt = Prepare(
        db_.get(),
        (std::string(kSelectRegistration) + " WHERE id >= ?1 ORDER BY id LIMIT ?2").c_str(), error);
    if (!stmt) {
        return page;
    }
    BindBlob(stmt.get(), 1, from);
    sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        page.push_back(ReadRegistration(stmt.get()));
    }
    return page;
}

// The prefix as a range on the primary key's index: a million rows are not read one by one.
std::size_t RegistrationStore::CountStartingWith(const std::string& prefix) {
    const std::lock_guard lock(*mutex_);
    // When PrefixRangeEnd gives no end, the range is open above and counts every id at or after
    // the prefix.
    const std::optional<std::string> end = PrefixRangeEnd(prefix);
    std::string error;
    Statement stmt = Prepare(db_.get(),
                             end ? "SELECT count(*) FROM registrations WHERE id >= ?1 AND id < ?2"
                                 : "SELECT count(*) FROM registrations WHERE id >= ?1",
                             error);
    if (!stmt) {
        return 0;
    }
    BindBlob(stmt.get(), 1, prefix);
    if (end) {
        BindBlob(stmt.get(), 2, *end);
    }
    return sqlite3_step(stmt.get()) == SQLITE_ROW
               ? static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 0))
               : 0;
}

// Returns the id at position `skip` (counting from 0) in id order within the prefix range: skip 0
// gives the smallest matching id, skip 1 the next. nullopt when fewer ids match or the query
// fails.
std::optional<std::string> RegistrationStore::IdStartingWith(const std::string& prefix,
                                                             std::size_t skip) {
    const std::lock_guard lock(*mutex_);
    const std::optional<std::string> end = PrefixRangeEnd(prefix);
    std::string error;
    Statement stmt =
        Prepare(db_.get(),
                end ? "SELECT id FROM registrations WHERE id >= ?1 AND id < ?2 ORDER BY id LIMIT 1 "
                      "OFFSET ?3"
                    : "SELECT id FROM registrations WHERE id >= ?1 ORDER BY id LIMIT 1 OFFSET ?3",
                error);
    if (!stmt) {
        return std::nullopt;
    }
    BindBlob(stmt.get(), 1, prefix);
    if (end) {
        BindBlob(stmt.get(), 2, *end);
    }
    sqlite3_bind_int64(stmt.get(), 3, static_cast<sqlite3_int64>(skip));
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    // A zero-length blob comes back as a null pointer, hence the empty fallback.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 0));
    return std::string(bytes == nullptr ? "" : bytes,
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

// Plain BEGIN: SQLite does not nest transactions, so this fails if called between BeginGroup and
// EndGroup. No change notification is sent for sightings.
bool RegistrationStore::SaveSeen(const std::vector<Seen>& seen, std::string& error) {
    if (seen.empty()) {
        return true;
    }
    const std::lock_guard lock(*mutex_);
    // One transaction for the whole batch: one sync however many machines there are.
    if (!Run(db_.get(), kept_->begin, error)) {
        return false;
    }
    bool ok = true;
    // The loop stops at the first failed update; `ok` then selects ROLLBACK, so no sighting in the
    // batch is kept.
    for (std::size_t i = 0; ok && i < seen.size(); ++i) {
        const StatementUse stmt(seen[i].endpoint ? kept_->seenMoved : kept_->seenStayed);
        BindBlobInPlace(stmt.get(), 1, seen[i].id);
        BindTextInPlace(stmt.get(), 2, std::string_view(seen[i].kap.data(), seen[i].kap.size()));
        sqlite3_bind_int64(stmt.get(), 3, seen[i].at);
        if (seen[i].endpoint) {
            BindTextInPlace(stmt.get(), 4, seen[i].endpoint->address);
            sqlite3_bind_int(stmt.get(), 5, seen[i].endpoint->port);
        }
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            ok = false;
        }
    }
    std::string ignored;
    // On rollback, its message goes to `ignored` so the failed step's message survives. The result
    // is false if any update, or the COMMIT itself, failed.
    return Run(db_.get(), ok ? kept_->commit : kept_->rollback, ok ? error : ignored) && ok;
}

void RegistrationStore::SetChangeListener(ChangeListener listener) {
    const std::lock_guard lock(*mutex_);
    listener_ = std::move(listener);
}

// Inside a group, the id is only queued. Otherwise a copy of the listener, taken under the lock,
// is called after the lock is released.
void RegistrationStore::Changed(const std::string& id) {
    ChangeListener listener;
    {
        const std::lock_guard lock(*mutex_);
        if (grouped_) {
            groupChanges_.push_back(id);
            return;
        }
        listener = listener_;
    }
    // Called outside the lock: the listener reads the store back.
    if (listener) {
        listener(id);
    }
}

// Leaves the mutex locked on success; EndGroup on the same thread must follow, since it unlocks.
// Because the mutex is recursive, Register and the other calls relock it in between. On failure
// the mutex is released and no group exists.
bool RegistrationStore::BeginGroup(std::string& error) {
    mutex_->lock();
    if (!Run(db_.get(), kept_->beginImmediate, error)) {
        mutex_->unlock();
        return false;
    }
    grouped_ = true;
    return true;
}

// Commits, or rolls back after a failed COMMIT. The mutex is released before the listener runs,
// and queued ids are delivered only when the commit succeeded.
bool RegistrationStore::EndGroup(std::string& error) {
    const bool committed = Run(db_.get(), kept_->commit, error);
    if (!committed) {
        std::string ignored;
        Run(db_.get(), kept_->rollback, ignored);
    }
    grouped_ = false;
    std::vector<std::string> changed = std::move(groupChanges_);
    // A moved-from vector is in an unspecified state; clearing it makes the next group start
    // empty.
    groupChanges_.clear();
    ChangeListener listener = listener_;
    mutex_->unlock();
    if (committed && listener) {
        for (const std::string& id : changed) {
            listener(id);
        }
    }
    return committed;
}

// Deletes rows whose registered_at is more than `age` seconds before the database's current time.
// For example, age 3600 at now 10000 drops rows registered before 6400. The result is the number
// of rows dropped, or -1 with `error` filled.
long RegistrationStore::Expire(std::chrono::seconds age, std::string& error) {
    std::vector<std::string> gone;
    {
        const std::lock_guard lock(*mutex_);
        // RETURNING names each row dropped, so the rendezvous forgets exactly those.
        Statement stmt = Prepare(db_.get(),
                                 "DELETE FROM registrations WHERE registered_at <"
                                 " strftime('%s','now') - ?1 RETURNING id",
                                 error);
        if (!stmt) {
            return -1;
        }
        sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(age.count()));
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            gone.push_back(ColumnBytes(stmt.get(), 0));
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            return -1;
        }
    }
    // Called after the lock scope closes, so the listener can read the store. Inside a group these
    // ids are queued instead.
    for (const std::string& id : gone) {
        Changed(id);
    }
    return static_cast<long>(gone.size());
}

// All ids in id order; empty when the query fails to prepare.
std::vector<std::string> RegistrationStore::Ids() {
    const std::lock_guard lock(*mutex_);
    std::vector<std::string> ids;
    std::string error;
    Statement stmt = Prepare(db_.get(), "SELECT id FROM registrations ORDER BY id", error);
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        ids.push_back(ColumnBytes(stmt.get(), 0));
    }
    return ids;
}

}  // namespace vantoro::regserver
