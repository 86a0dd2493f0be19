/*
 * Keeps registrations in one PostgreSQL table through a single connection under mutex_, reopened
 * before a statement when StillConnected finds it closed, with each SQL text prepared once per
 * connection. Each registration stored, replaced or removed draws a number from vantoro_change_seq
 * and, in the same statement, sends it with the hex id and this server's id on the
 * vantoro_registrations channel. The highest number goes to PeerFence, and AfterCommit then waits,
 * outside the lock, for the other servers to acknowledge it. BeginGroup holds mutex_ and one
 * transaction until EndGroup, which commits, reports the collected ids to the listener and waits
 * once for the group's highest number.
 */
#include "regserver/pg/pg_store.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "regserver/core/formats.h"

namespace vantoro::regserver {
namespace {

// The pattern's elements are copied byte for byte into a string for a text parameter.
std::string Text(const Pattern& p) {
    return std::string(p.begin(), p.end());
}

// Two lowercase hex digits per byte, high half first: bytes 0x0A 0xFF become "0aff"; SaveSeen
// sends ids this way and the SQL turns them back with decode(..., 'hex').
std::string HexOf(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

// A PostgreSQL array in its text form: every element quoted, or NULL.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& items) {
    // Example: items a, nullopt and a"b give {"a",NULL,"a\"b"}; an empty list gives {}. Inside
    // quotes only double quotes and backslashes need a backslash before them.
    std::string out = "{";
    for (const std::optional<std::string>& item : items) {
        // The size test puts a comma before every element but the first, since only "{" stands
        // before the first.
        if (out.size() > 1) {
            out += ',';
        }
        if (!item) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (const char c : *item) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// Column order is what ReadRow reads by index, id at 0 through seen_by at 9.
constexpr const char* kSelect =
    "SELECT id, kap, wkp, akp, registered_at, endpoint_address, endpoint_port, last_seen,"
    " source_address, seen_by FROM registrations";

// id is bytea, so it comes back through PgByteaAt; the text columns are read as given, NULL ones
// left unset.
StoredRegistration ReadRow(const PGresult* r, int row) {
    StoredRegistration out;
    out.id = PgByteaAt(r, row, 0);
    out.kap = PQgetvalue(r, row, 1);
    out.wkp = PQgetvalue(r, row, 2);
    if (!PQgetisnull(r, row, 3)) {
        out.akp = PQgetvalue(r, row, 3);
    }
    out.registeredAt = PgNumberAt(r, row, 4);
    // An endpoint is set only when both address and port are present; the port is narrowed to 16
    // bits.
    if (!PQgetisnull(r, row, 5) && !PQgetisnull(r, row, 6)) {
        out.endpoint =
            SavedEndpoint{PQgetvalue(r, row, 5), static_cast<std::uint16_t>(PgNumberAt(r, row, 6))};
    }
    if (!PQgetisnull(r, row, 7)) {
        out.lastSeen = PgNumberAt(r, row, 7);
    }
    if (!PQgetisnull(r, row, 8)) {
        out.source = PQgetvalue(r, row, 8);
    }
    if (!PQgetisnull(r, row, 9)) {
        out.seenBy = PQgetvalue(r, row, 9);
    }
    return out;
}

}  // namespace

// Opens under the name vantoro-regserver and brings the schema up to date first; nullptr with
// error filled on either failure.
std::unique_ptr<PgStore> PgStore::Open(const std::string& conninfo, std::string& error) {
    PgConnection conn = OpenPgConnection(conninfo, "vantoro-regserver", true, error);
    if (!conn) {
        return nullptr;
    }
    return std::make_unique<PgStore>(conninfo, std::move(conn));
}

// The fence starts from the initial lease in peerOptions_; SetPeerOptions replaces it.
PgStore::PgStore(std::string conninfo, PgConnection conn)
    : conninfo_(std::move(conninfo)),
      conn_(std::move(conn)),
      fence_(std::make_unique<PeerFence>(peerOptions_.lease)) {
    ownBackend_ = PQbackendPID(conn_.get());
}

// Replacing fence_ drops whatever peers and acknowledgements the old one held; the new lease also
// becomes the idle-transaction limit of the current connection.
void PgStore::SetPeerOptions(PeerOptions options) {
    if (watcher_.joinable()) {
        return;  // the watcher reads them: set before it starts
    }
    peerOptions_ = std::move(options);
    fence_ = std::make_unique<PeerFence>(peerOptions_.lease);
    const std::lock_guard lock(mutex_);
    LimitIdleTransactions();
}

// Caller holds mutex_. The lease is in milliseconds, the setting's default unit: a 10000 ms lease
// gives "SET idle_in_transaction_session_timeout = 10000". The result is discarded, so a refused
// SET leaves the earlier setting.
void PgStore::LimitIdleTransactions() {
    // A server stopped inside a transaction would hold its row locks, and with them the
    // others' changes, for as long as it stays stopped: the database ends it after a lease.
    const std::string sql =
        "SET idle_in_transaction_session_timeout = " + std::to_string(peerOptions_.lease.count());
    const PgResult r(PQexec(conn_.get(), sql.c_str()));
}

// Without fencing a server always acts.
bool PgStore::Acting() const {
    return !fencing_.load() || fence_->Acting();
}

// A change needs both the notice connection (watchUp_) and a running own lease; the error names
// both as possible causes.
bool PgStore::MayChange(std::string& error) {
    if (!fencing_.load() || (watchUp_.load() && fence_->Acting())) {
        return true;
    }
    error =
        "this server is out of touch with the other servers (its notice connection or "
        "lease is down); it takes no change until it is back";
    return false;
}

// seq 0 means nothing changed or the change belongs to a group whose EndGroup waits instead; it
// returns at once then. It must run without mutex_ held, since the recheck takes it for its query.
void PgStore::AfterCommit(std::int64_t seq) {
    if (seq <= 0 || !fencing_.load()) {
        return;
    }
    // The lease end is compared with the database's own clock, so a row with lease_until 5.5 s
    // ahead gives 5.5; no row gives nullopt, taken as a gone server; a failed query gives false.
    const auto recheck = [this](std::int64_t peer, std::optional<double>& remaining) {
        const std::lock_guard lock(mutex_);
        const std::string id = std::to_string(peer);
        std::string error;
        PgResult r =
            Run("SELECT lease_until - extract(epoch from clock_timestamp()) FROM servers"
                " WHERE id = $1::bigint",
                {{&id}}, PGRES_TUPLES_OK, error);
        if (!r) {
            return false;
        }
        remaining = PQntuples(r.get()) == 1
                        ? std::optional<double>(std::strtod(PQgetvalue(r.get(), 0, 0), nullptr))
                        : std::nullopt;
        return true;
    };
    // Every other live server drops the old patterns before this answer leaves; one that
    // neither answers nor renews its lease is waited for until that lease ends.
    if (!fence_->Await(seq, recheck, fence_->LongestWait())) {
        // A wait that runs out is only noted: the change stays committed and the caller gets its
        // outcome as usual.
        Note("change " + std::to_string(seq) +
             " was not acknowledged by every other server within a lease and a quarter");
    }
}

// Lines are dropped when no log callback was set.
void PgStore::Note(const std::string& line) const {
    if (peerOptions_.log) {
        peerOptions_.log(line);
    }
}

PgStore::~PgStore() {
    StopWatching();
}

// Connects without the schema upgrade Open did. Prepared statements belong to the old session, so
// the cache is cleared for Run to refill, and the idle-transaction limit is set again. On failure
// conn_ keeps the old connection.
bool PgStore::Reconnect(std::string& error) {
    PgConnection fresh(ConnectPg(conninfo_, "vantoro-regserver"));
    if (!fresh || PQstatus(fresh.get()) != CONNECTION_OK) {
        error = fresh ? PgError(fresh.get()) : "out of memory";
        return false;
    }
    conn_ = std::move(fresh);
    prepared_.clear();
    ownBackend_ = PQbackendPID(conn_.get());
    LimitIdleTransactions();
    return true;
}

PgResult PgStore::Run(const char* sql, const std::vector<Param>& params, ExecStatusType want,
                      std::string& error) {
    // Inside a group the connection is never checked or replaced: a new session would not carry
    // the open transaction, so a broken one fails the statement instead.
    if (!grouped_ && !StillConnected(conn_.get()) && !Reconnect(error)) {
        return nullptr;
    }
    const PgParamArrays arrays(params);
    // Each statement is parsed and planned once per connection, then only bound and run:
    // that was most of the database's work for a registration. Statements built on the
    // fly could differ each time: past a few dozen, new ones run unprepared.
    constexpr std::size_t kMostPrepared = 64;
    // Keyed by the SQL text; names are s0, s1 and so on from the cache size, distinct because
    // entries are only added until Reconnect clears them all.
    auto known = prepared_.find(std::string_view(sql));
    // Past 64 entries, new text goes through PQexecParams and is planned on every run.
    if (known == prepared_.end() && prepared_.size() < kMostPrepared) {
        std::string name = "s" + std::to_string(prepared_.size());
        PgResult made(
            PQprepare(conn_.get(), name.c_str(), sql, static_cast<int>(params.size()), nullptr));
        // A failed prepare fails the call without running the statement.
        if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
            error = PgError(conn_.get());
            return nullptr;
        }
        known = prepared_.emplace(sql, std::move(name)).first;
    }
    const int count = static_cast<int>(params.size());
    PgResult r(known != prepared_.end()
                   ? PQexecPrepared(conn_.get(), known->second.c_str(), count, arrays.values.data(),
                                    arrays.lengths.data(), arrays.formats.data(), 0)
                   : PQexecParams(conn_.get(), sql, count, nullptr, arrays.values.data(),
                                  arrays.lengths.data(), arrays.formats.data(), 0));
    // Any status other than want counts as failure, e.g. a statement returning rows where
    // PGRES_COMMAND_OK was expected.
    if (!r || PQresultStatus(r.get()) != want) {
        error = PgError(conn_.get());
        return nullptr;
    }
    return r;
}

// Stored for a new row, Replaced when overwrites allows updating an existing one, Exists when it
// does not and the id is taken, Failed with error otherwise. The listener hears of Stored and
// Replaced only.
PgStore::Outcome PgStore::Register(const Registration& reg, std::string& error) {
    const std::string kap = Text(reg.kap);
    const std::string wkp = Text(reg.wkp);
    const std::optional<std::string> akp =
        reg.akp ? std::optional<std::string>(Text(*reg.akp)) : std::nullopt;
    const std::string server = std::to_string(serverId_.load());
    // The id goes as bytes; an absent akp or an empty source is stored as NULL.
    const std::vector<Param> params = {{&reg.id, true},
                                       {&kap},
                                       {&wkp},
                                       {akp ? &*akp : nullptr},
                                       {reg.source.empty() ? nullptr : &reg.source},
                                       {&server}};
    Outcome outcome = Outcome::Failed;
    std::int64_t seq = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!grouped_ && !MayChange(error)) {
            return Outcome::Failed;
        }
        // Replacing clears endpoint, port and last_seen, which belonged to the earlier
        // registration.
        if (reg.overwrites > 0) {
            // xmax is 0 on a row this statement inserted, set on one it updated.
            PgResult r =
                Run("WITH changed AS (INSERT INTO registrations (id, kap, wkp, akp, registered_at,"
                    " source_address) VALUES ($1, $2, $3, $4, extract(epoch from now())::bigint,"
                    " $5) ON CONFLICT (id) DO UPDATE SET kap = excluded.kap, wkp = excluded.wkp,"
                    " akp = excluded.akp, registered_at = excluded.registered_at,"
                    " endpoint_address = NULL, endpoint_port = NULL, last_seen = NULL,"
                    " source_address = excluded.source_address"
                    " RETURNING id, (xmax = 0) AS inserted),"
                    " numbered AS (SELECT id, inserted, nextval('vantoro_change_seq') AS seq"
                    " FROM changed)"
                    " SELECT inserted, pg_notify('vantoro_registrations', encode(id, 'hex') || ' '"
                    " || seq || ' ' || $6), seq FROM numbered",
                    params, PGRES_TUPLES_OK, error);
            if (!r || PQntuples(r.get()) != 1) {
                return Outcome::Failed;
            }
            // 't' is PostgreSQL's text for true, i.e. the row was inserted.
            outcome = PQgetvalue(r.get(), 0, 0)[0] == 't' ? Outcome::Stored : Outcome::Replaced;
            seq = PgNumberAt(r.get(), 0, 2);
        } else {
            // With DO NOTHING a taken id returns no row, so no number is drawn and no notice sent.
            PgResult r =
                Run("WITH changed AS (INSERT INTO registrations (id, kap, wkp, akp, registered_at,"
                    " source_address) VALUES ($1, $2, $3, $4, extract(epoch from now())::bigint,"
                    " $5) ON CONFLICT (id) DO NOTHING RETURNING id),"
                    " numbered AS (SELECT id, nextval('vantoro_change_seq') AS seq FROM changed)"
                    " SELECT pg_notify('vantoro_registrations', encode(id, 'hex') || ' ' || seq"
                    " || ' ' || $6), seq FROM numbered",
                    params, PGRES_TUPLES_OK, error);
            if (!r) {
                return Outcome::Failed;
            }
            outcome = PQntuples(r.get()) == 1 ? Outcome::Stored : Outcome::Exists;
            seq = outcome == Outcome::Stored ? PgNumberAt(r.get(), 0, 1) : 0;
        }
        // In a group the number only raises groupSeq_; zeroing seq makes AfterCommit return at
        // once, and EndGroup hands on the highest after COMMIT.
        if (grouped_) {
            groupSeq_ = std::max(groupSeq_, seq);
            seq = 0;
        } else if (seq > 0 && fence_) {
            fence_->Committed(seq);
        }
    }
    // Changed runs after the lock scope has ended.
    if (outcome != Outcome::Exists) {
        Changed(reg.id);
    }
    AfterCommit(seq);
    return outcome;
}

// Removed when a row went, Absent when none had that id; only Removed draws a number and notifies.
PgStore::Outcome PgStore::Withdraw(const std::string& id, std::string& error) {
    Outcome outcome = Outcome::Failed;
    std::int64_t seq = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!grouped_ && !MayChange(error)) {
            return Outcome::Failed;
        }
        const std::string server = std::to_string(serverId_.load());
        PgResult r =
            Run("WITH changed AS (DELETE FROM registrations WHERE id = $1 RETURNING id),"
                " numbered AS (SELECT id, nextval('vantoro_change_seq') AS seq FROM changed)"
                " SELECT pg_notify('vantoro_registrations', encode(id, 'hex') || ' ' || seq"
                " || ' ' || $2), seq FROM numbered",
                {{&id, true}, {&server}}, PGRES_TUPLES_OK, error);
        if (!r) {
            return Outcome::Failed;
        }
        outcome = PQntuples(r.get()) == 0 ? Outcome::Absent : Outcome::Removed;
        seq = outcome == Outcome::Removed ? PgNumberAt(r.get(), 0, 1) : 0;
        if (grouped_) {
            groupSeq_ = std::max(groupSeq_, seq);
            seq = 0;
        } else if (seq > 0 && fence_) {
            fence_->Committed(seq);
        }
    }
    if (outcome == Outcome::Removed) {
        Changed(id);
    }
    AfterCommit(seq);
    return outcome;
}

// Removes each registration older than age seconds by the database's clock: age 3600 drops those
// registered before now minus 3600. Returns how many went, or -1. Each removed row gets its own
// number and notice; the highest is committed and waited for.
long PgStore::Expire(std::chrono::seconds age, std::string& error) {
    const std::string seconds = std::to_string(age.count());
    std::vector<std::string> gone;
    std::int64_t seq = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!grouped_ && !MayChange(error)) {
            return -1;
        }
        const std::string server = std::to_string(serverId_.load());
        // RETURNING names each row dropped, so the rendezvous forgets exactly those.
        PgResult r =
            Run("WITH changed AS (DELETE FROM registrations WHERE registered_at <"
                " extract(epoch from now())::bigint - $1::bigint RETURNING id),"
                " numbered AS (SELECT id, nextval('vantoro_change_seq') AS seq FROM changed)"
                " SELECT id, pg_notify('vantoro_registrations', encode(id, 'hex') || ' ' || seq"
                " || ' ' || $2), seq FROM numbered",
                {{&seconds}, {&server}}, PGRES_TUPLES_OK, error);
        if (!r) {
            return -1;
        }
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            gone.push_back(PgByteaAt(r.get(), row, 0));
            seq = std::max(seq, PgNumberAt(r.get(), row, 2));
        }
        if (grouped_) {
            groupSeq_ = std::max(groupSeq_, seq);
            seq = 0;
        } else if (seq > 0 && fence_) {
            fence_->Committed(seq);
        }
    }
    for (const std::string& id : gone) {
        Changed(id);
    }
    AfterCommit(seq);
    return static_cast<long>(gone.size());
}

// A failure and a missing row both give nullopt; failures on the watcher's thread are also counted
// in readFailures_.
std::optional<StoredRegistration> PgStore::Find(const std::string& id) {
    const std::lock_guard lock(mutex_);
    std::string error;
    PgResult r = Run((std::string(kSelect) + " WHERE id = $1").c_str(), {{&id, true}},
                     PGRES_TUPLES_OK, error);
    if (!r) {
        if (std::this_thread::get_id() == watcherThread_.load()) {
            ++readFailures_;
        }
        return std::nullopt;
    }
    if (PQntuples(r.get()) != 1) {
        return std::nullopt;
    }
    return ReadRow(r.get(), 0);
}

// Ordered by id; a failed query gives an empty vector.
std::vector<StoredRegistration> PgStore::All() {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<StoredRegistration> all;
    PgResult r = Run((std::string(kSelect) + " ORDER BY id").c_str(), {}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        all.push_back(ReadRow(r.get(), row));
    }
    return all;
}

// from is inclusive, so a page starting at id X includes X; at most limit rows in id order.
std::vector<StoredRegistration> PgStore::Page(const std::string& from, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<StoredRegistration> page;
    const std::string count = std::to_string(limit);
    PgResult r =
        Run((std::string(kSelect) + " WHERE id >= $1 ORDER BY id LIMIT $2::bigint").c_str(),
            {{&from, true}, {&count}}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        page.push_back(ReadRow(r.get(), row));
    }
    return page;
}

// The prefix as a range on the primary key's index: a million rows are not sent one by one.
std::size_t PgStore::CountStartingWith(const std::string& prefix) {
    // When PrefixRangeEnd gives no end, only the lower bound is used. A failure returns 0, the
    // same as no match.
    const std::lock_guard lock(mutex_);
    const std::optional<std::string> end = PrefixRangeEnd(prefix);
    std::string error;
    PgResult r = end ? Run("SELECT count(*) FROM registrations WHERE id >= $1 AND id < $2",
                           {{&prefix, true}, {&*end, true}}, PGRES_TUPLES_OK, error)
                     : Run("SELECT count(*) FROM registrations WHERE id >= $1", {{&prefix, true}},
                           PGRES_TUPLES_OK, error);
    if (!r || PQntuples(r.get()) != 1) {
        return 0;
    }
    return static_cast<std::size_t>(std::strtoull(PQgetvalue(r.get(), 0, 0), nullptr, 10));
}

// The id at position skip, counted from 0, among those with the prefix in id order; nullopt when
// there are fewer or on failure.
std::optional<std::string> PgStore::IdStartingWith(const std::string& prefix, std::size_t skip) {
    const std::lock_guard lock(mutex_);
    const std::optional<std::string> end = PrefixRangeEnd(prefix);
    const std::string offset = std::to_string(skip);
    std::string error;
    PgResult r = end ? Run("SELECT id FROM registrations WHERE id >= $1 AND id < $2"
                           " ORDER BY id LIMIT 1 OFFSET $3::bigint",
                           {{&prefix, true}, {&*end, true}, {&offset}}, PGRES_TUPLES_OK, error)
                     : Run("SELECT id FROM registrations WHERE id >= $1"
                           " ORDER BY id LIMIT 1 OFFSET $2::bigint",
                           {{&prefix, true}, {&offset}}, PGRES_TUPLES_OK, error);
    if (!r || PQntuples(r.get()) != 1) {
        return std::nullopt;
    }
    return PgByteaAt(r.get(), 0, 0);
}

bool PgStore::SaveSeen(const std::vector<Seen>& seen, std::string& error) {
    if (seen.empty()) {
        return true;
    }
    // One statement for the whole batch: a round trip per machine would hold the store
    // (and the registrations waiting for it) for seconds with tens of thousands of them.
    // Rows for one registration are folded first, in order, as separate writes would
    // leave it: the latest time, the latest endpoint.
    std::vector<Seen> folded;
    // Keyed on id and kap, so entries for one id under different keys stay separate; the UPDATE
    // only touches rows whose kap still equals the entry's. Example: (id, k) at 10 with endpoint
    // A, then at 20 with none: one entry at 20 with endpoint A.
    std::map<std::pair<std::string, std::string>, std::size_t> at;
    for (const Seen& s : seen) {
        const auto [it, added] = at.try_emplace({s.id, s.kap}, folded.size());
        if (added) {
            folded.push_back(s);
            continue;
        }
        Seen& kept = folded[it->second];
        kept.at = s.at;
        if (s.endpoint) {
            kept.endpoint = s.endpoint;
        }
    }
    std::vector<std::optional<std::string>> ids;
    std::vector<std::optional<std::string>> kaps;
    std::vector<std::optional<std::string>> times;
    std::vector<std::optional<std::string>> addresses;
    std::vector<std::optional<std::string>> ports;
    for (const Seen& s : folded) {
        ids.emplace_back(HexOf(s.id));
        kaps.emplace_back(s.kap);
        times.emplace_back(std::to_string(s.at));
        addresses.push_back(s.endpoint ? std::optional(s.endpoint->address) : std::nullopt);
        ports.push_back(s.endpoint ? std::optional(std::to_string(s.endpoint->port))
                                   : std::nullopt);
    }
    // The arrays are built before taking mutex_, so the lock covers only the statement.
    const std::string idArray = ArrayLiteral(ids);
    const std::string kapArray = ArrayLiteral(kaps);
    const std::string timeArray = ArrayLiteral(times);
    const std::string addressArray = ArrayLiteral(addresses);
    const std::string portArray = ArrayLiteral(ports);
    const std::lock_guard lock(mutex_);
    // An empty seenBy_ writes NULL into seen_by.
    const std::string* by = seenBy_.empty() ? nullptr : &seenBy_;
    // coalesce keeps the stored address and port where an entry carries no endpoint. True even
    // when no row matched.
    return Run("UPDATE registrations AS r SET endpoint_address = coalesce(v.address,"
               " r.endpoint_address), endpoint_port = coalesce(v.port, r.endpoint_port),"
               " last_seen = v.at, seen_by = $6 FROM unnest($1::text[], $2::text[],"
               " $3::bigint[], $4::text[], $5::integer[]) AS v(id, kap, at, address, port)"
               " WHERE r.id = decode(v.id, 'hex') AND r.kap = v.kap",
               {{&idArray}, {&kapArray}, {&timeArray}, {&addressArray}, {&portArray}, {by}},
               PGRES_COMMAND_OK, error) != nullptr;
}

void PgStore::SetSeenBy(std::string server) {
    const std::lock_guard lock(mutex_);
    seenBy_ = std::move(server);
}

// During a group ids are only queued; EndGroup passes them on after a successful commit.
void PgStore::Changed(const std::string& id) {
    ChangeListener listener;
    {
        const std::lock_guard lock(mutex_);
        if (grouped_) {
            groupChanges_.push_back(id);
            return;
        }
        listener = listener_;
    }
    // Outside the lock: the listener reads the store back.
    if (listener) {
        listener(id);
    }
}

// On success mutex_ stays locked on this thread until EndGroup, which must follow on the same
// thread; on failure it is released. The MayChange check here covers the whole group, so the
// statements inside skip theirs.
bool PgStore::BeginGroup(std::string& error) {
    mutex_.lock();
    if (!MayChange(error) || !Run("BEGIN", {}, PGRES_COMMAND_OK, error)) {
        mutex_.unlock();
        return false;
    }
    grouped_ = true;
    groupSeq_ = 0;
    return true;
}

bool PgStore::EndGroup(std::string& error) {
    // Sent with PQexec directly rather than Run, so there is no connection check or preparation.
    PgResult r(PQexec(conn_.get(), "COMMIT"));
    const bool committed = PgCommitted(r.get());
    if (!committed) {
        // A COMMIT the server refused says why; one that rolled back (an earlier statement
        // failed and aborted the transaction) reports success as ROLLBACK.
        const bool refused = r == nullptr || PQresultStatus(r.get()) != PGRES_COMMAND_OK;
        error = refused ? PgError(conn_.get()) : "a change of the group failed, so none was kept";
        // Leaves the session outside any transaction whether COMMIT was refused or already rolled
        // back.
        PgResult rollback(PQexec(conn_.get(), "ROLLBACK"));
    }
    grouped_ = false;
    // Moved out and cleared so the next group starts empty; after a failed commit these ids are
    // dropped along with the changes.
    std::vector<std::string> changed = std::move(groupChanges_);
    groupChanges_.clear();
    const std::int64_t seq = committed ? groupSeq_ : 0;
    groupSeq_ = 0;
    if (seq > 0) {
        fence_->Committed(seq);
    }
    ChangeListener listener = listener_;
    // Unlocked before the listener calls and the wait, which both use the store again.
    mutex_.unlock();
    if (committed && listener) {
        for (const std::string& id : changed) {
            listener(id);
        }
    }
    // One wait for the whole group: each server applies one server's changes in order.
    AfterCommit(seq);
    return committed;
}

}  // namespace vantoro::regserver
