/*
 * Keeps registrations in a PostgreSQL table that several servers share, and tells this server's
 * listener about every change, its own and the others'. Statements run on one connection under
 * `mutex_`, each prepared once. Every write calls pg_notify on vantoro_registrations in the same
 * statement, and then calls `Changed` locally. A watcher thread, started by `SetChangeListener`,
 * has a second connection that LISTENs on both channels. It forwards other backends' registration
 * notices to the listener and every wake notice to the wake callback. `BeginGroup`/`EndGroup` hold
 * the mutex across one transaction and report its changes only once it commits.
 */
#include "regserver/pg_store.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "regserver/schema.h"

namespace vantoro::regserver {
namespace {

using PgBytes = UniquePtrWith<unsigned char, PQfreemem>;

// Strips trailing newlines and spaces from libpq's message, so "ERROR:  x\n" becomes "ERROR:  x".
// A null or blank message falls back to a fixed text, so callers never report an empty error.
std::string Trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? std::string("the database connection failed") : text;
}

// The last argument of PQconnectdbParams (expand_dbname = 1) makes libpq parse the dbname value as
// a full connection string or URI. That lets the operator's `conninfo` carry every setting.
PGconn* Connect(const std::string& conninfo, const char* name = "vantoro-regserver") {
    // Ours first: a setting the operator's string gives overrides them. The client waits
    // 5 s for an answer, so a database that does not answer must fail well before.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"3", name, conninfo.c_str(), nullptr};
    // A null return means libpq could not allocate. Any other failure shows only in PQstatus,
    // which the callers check.
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn != nullptr) {
        // Notices ("already exists, skipping") are not the operator's business.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
    }
    return conn;
}

std::string Text(const Pattern& p) {
    return std::string(p.begin(), p.end());
}

// A bytea column in text form ("\x6869") back to its bytes.
std::string Bytes(const PGresult* r, int row, int column) {
    // PQunescapeBytea allocates its result, and PgBytes frees it with PQfreemem. A null result,
    // when decoding fails, gives an empty string.
    std::size_t size = 0;
    PgBytes raw(
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column)), &size));
    return raw ? std::string(reinterpret_cast<const char*>(raw.get()), size) : std::string();
}

// Two lowercase hex digits per byte, high nibble first: "hi" (0x68 0x69) becomes "6869". SaveSeen
// sends identifiers this way because its arrays travel as text, and decode(..., 'hex') turns them
// back into bytea.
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
    // Quotes and backslashes inside an element get a backslash. For example, the items a"b and an
    // empty optional give {"a\"b",NULL}, and no items give {}.
    std::string out = "{";
    for (const std::optional<std::string>& item : items) {
        // The output holds more than the opening brace only after the first element, so this puts
        // a comma before every element but the first.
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

std::int64_t Number(const PGresult* r, int row, int column) {
    // Parses the column's text form in base 10. Text that is not a number yields 0, and an
    // out-of-range value is clamped by strtoll.
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// Every change names its identifier, hex-encoded, on this channel (pg_notify in the same
// statement); PostgreSQL delivers it to the other servers' stores when it commits.
// Wakes one server asks another to send go by their own channel (wake_routing.h).
constexpr const char* kListen = "LISTEN vantoro_registrations; LISTEN vantoro_wakes";

// The column order here is the order ReadRow reads by index (0 = id … 9 = seen_by). A change to
// one must be matched in the other.
constexpr const char* kSelect =
    "SELECT id, kap, wkp, akp, registered_at, endpoint_address, endpoint_port, last_seen,"
    " source_address, seen_by FROM registrations";

// An endpoint is set only when both its address and its port are non-NULL. Every other nullable
// column stays empty when NULL.
StoredRegistration ReadRow(const PGresult* r, int row) {
    StoredRegistration out;
    out.id = Bytes(r, row, 0);
    out.kap = PQgetvalue(r, row, 1);
    out.wkp = PQgetvalue(r, row, 2);
    if (!PQgetisnull(r, row, 3)) {
        out.akp = PQgetvalue(r, row, 3);
    }
    out.registeredAt = Number(r, row, 4);
    if (!PQgetisnull(r, row, 5) && !PQgetisnull(r, row, 6)) {
        out.endpoint =
            SavedEndpoint{PQgetvalue(r, row, 5), static_cast<std::uint16_t>(Number(r, row, 6))};
    }
    if (!PQgetisnull(r, row, 7)) {
        out.lastSeen = Number(r, row, 7);
    }
    if (!PQgetisnull(r, row, 8)) {
        out.source = PQgetvalue(r, row, 8);
    }
    if (!PQgetisnull(r, row, 9)) {
        out.seenBy = PQgetvalue(r, row, 9);
    }
    return out;
}

// COMMIT of a transaction a failed statement aborted "succeeds" as a ROLLBACK.
bool Committed(const PGresult* r) {
    // Both checks are needed: the result status is COMMAND_OK even when the command tag reads
    // ROLLBACK.
    return r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK &&
           std::strcmp(PQcmdStatus(const_cast<PGresult*>(r)), "COMMIT") == 0;
}

// The schema steps' view of the connection.
class PgSchema final : public SchemaConnection {
  public:
    explicit PgSchema(PGconn* conn) : conn_(conn) {}
    SqlDialect Dialect() const override { return SqlDialect::Postgres; }
    // Exec accepts either a command or a query result as success. A literal "COMMIT" is also
    // checked through Committed, so a schema upgrade whose transaction silently rolled back is
    // reported as a failure.
    bool Exec(const std::string& sql, std::string& error) override {
        PgResult r(PQexec(conn_, sql.c_str()));
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = Trimmed(PQerrorMessage(conn_));
            return false;
        }
        if (sql == "COMMIT" && !Committed(r.get())) {
            error = "the schema upgrade was rolled back";
            return false;
        }
        return true;
    }
    std::optional<long long> QueryNumber(const std::string& sql, std::string& error) override {
        PgResult r(PQexec(conn_, sql.c_str()));
        // Returns the first column of the first row. A query with no rows counts as a failure
        // here, not as zero.
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
            error = Trimmed(PQerrorMessage(conn_));
            return std::nullopt;
        }
        return Number(r.get(), 0, 0);
    }
    std::optional<bool> HasColumn(const std::string& table, const std::string& column,
                                  std::string& error) override {
        const char* values[] = {table.c_str(), column.c_str()};
        // The table and column names go as parameters, not spliced into the SQL. The lookup is
        // limited to the session's current schema.
        PgResult r(PQexecParams(conn_,
                                "SELECT count(*) FROM information_schema.columns WHERE"
                                " table_schema = current_schema() AND table_name = $1"
                                " AND column_name = $2",
                                2, nullptr, values, nullptr, nullptr, 0));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
            error = Trimmed(PQerrorMessage(conn_));
            return std::nullopt;
        }
        return Number(r.get(), 0, 0) > 0;
    }

  private:
    PGconn* conn_;
};

}  // namespace

bool IsPostgresUri(const std::string& text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// On success the connection is open. If `upgrade` is set, the schema has also been brought up to
// date before it is returned. On any failure `error` explains and the result is null.
PgConnection OpenPgConnection(const std::string& conninfo, const char* name, bool upgrade,
                              std::string& error) {
    PgConnection conn(Connect(conninfo, name));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = conn ? Trimmed(PQerrorMessage(conn.get())) : "out of memory";
        return nullptr;
    }
    PgSchema schema(conn.get());
    if (upgrade && !UpgradeSchema(schema, error)) {
        return nullptr;
    }
    return conn;
}

std::string PgError(PGconn* conn) {
    return Trimmed(PQerrorMessage(conn));
}

std::unique_ptr<PgStore> PgStore::Open(const std::string& conninfo, std::string& error) {
    PgConnection conn = OpenPgConnection(conninfo, "vantoro-regserver", true, error);
    if (!conn) {
        return nullptr;
    }
    // The PgStore keeps `conninfo` so that Reconnect and the watcher can open further connections
    // with the same settings.
    return std::make_unique<PgStore>(conninfo, std::move(conn));
}

PgStore::PgStore(std::string conninfo, PgConnection conn)
    : conninfo_(std::move(conninfo)), conn_(std::move(conn)) {
    // Remembers this connection's backend PID so the watcher can skip notices caused by this
    // store's own writes, which `Changed` has already reported.
    ownBackend_ = PQbackendPID(conn_.get());
}

PgStore::~PgStore() {
    // Joins the watcher thread before the members it uses (connection string, mutex, listener,
    // eventfd) are destroyed.
    StopWatching();
}

bool PgStore::Reconnect(std::string& error) {
    PgConnection fresh(Connect(conninfo_));
    if (!fresh || PQstatus(fresh.get()) != CONNECTION_OK) {
        error = fresh ? Trimmed(PQerrorMessage(fresh.get())) : "out of memory";
        return false;
    }
    // Prepared statements belong to the old session, so the name cache is dropped. The new backend
    // PID replaces the old one, so the watcher keeps recognising this store's own notices.
    conn_ = std::move(fresh);
    prepared_.clear();
    ownBackend_ = PQbackendPID(conn_.get());
    return true;
}

PgResult PgStore::Run(const char* sql, const std::vector<Param>& params, ExecStatusType want,
                      std::string& error) {
    // Inside a group no reconnect is tried: a fresh connection would not carry the open
    // transaction. The statement then fails on the broken connection instead.
    if (!grouped_ && PQstatus(conn_.get()) != CONNECTION_OK && !Reconnect(error)) {
        return nullptr;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
        // A null parameter is sent as SQL NULL. Format 1 sends the bytes as binary, so identifiers
        // containing zero bytes arrive intact, while everything else goes as text.
        values.push_back(p.value ? p.value->data() : nullptr);
        lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
        formats.push_back(p.bytes ? 1 : 0);  // identifiers go as raw bytes
    }
    // Each statement is parsed and planned once per connection, then only bound and run:
    // that was most of the database's work for a registration. Statements built on the
    // fly could differ each time: past a few dozen, new ones run unprepared.
    constexpr std::size_t kMostPrepared = 64;
    auto known = prepared_.find(std::string_view(sql));
    if (known == prepared_.end() && prepared_.size() < kMostPrepared) {
        // Names are handed out in order ("s0", "s1", …) and are unique only within this
        // connection. That is why Reconnect clears the cache along with the session.
        std::string name = "s" + std::to_string(prepared_.size());
        PgResult made(
            PQprepare(conn_.get(), name.c_str(), sql, static_cast<int>(params.size()), nullptr));
        // If preparing fails, the statement is not run at all. Nothing is cached, so the next call
        // tries to prepare it again.
        if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
            error = Trimmed(PQerrorMessage(conn_.get()));
            return nullptr;
        }
        known = prepared_.emplace(sql, std::move(name)).first;
    }
    const int count = static_cast<int>(params.size());
    // Once 64 statements are cached, any SQL not among them goes through PQexecParams, which
    // parses it afresh each time.
    PgResult r(known != prepared_.end()
                   ? PQexecPrepared(conn_.get(), known->second.c_str(), count, values.data(),
                                    lengths.data(), formats.data(), 0)
                   : PQexecParams(conn_.get(), sql, count, nullptr, values.data(), lengths.data(),
                                  formats.data(), 0));
    // `want` tells a statement that returns rows (TUPLES_OK) from one that returns none
    // (COMMAND_OK). Any other status, including an error, gives null with the message in `error`.
    if (!r || PQresultStatus(r.get()) != want) {
        error = Trimmed(PQerrorMessage(conn_.get()));
        return nullptr;
    }
    return r;
}

PgStore::Outcome PgStore::Register(const Registration& reg, std::string& error) {
    const std::string kap = Text(reg.kap);
    const std::string wkp = Text(reg.wkp);
    const std::optional<std::string> akp =
        reg.akp ? std::optional<std::string>(Text(*reg.akp)) : std::nullopt;
    // The order of this list fixes $1…$5 in the SQL below. An empty source address is stored as
    // NULL, which RegistrationCaps::Resync treats as "no address".
    const std::vector<Param> params = {{&reg.id, true},
                                       {&kap},
                                       {&wkp},
                                       {akp ? &*akp : nullptr},
                                       {reg.source.empty() ? nullptr : &reg.source}};
    Outcome outcome = Outcome::Failed;
    {
        const std::lock_guard lock(mutex_);
        // With overwrites allowed, a conflicting identifier is replaced. Its saved endpoint and
        // last_seen are cleared, because they belonged to the previous keys.
        if (reg.overwrites > 0) {
            // xmax is 0 on a row this statement inserted, set on one it updated.
            PgResult r =
                Run("WITH changed AS (INSERT INTO registrations (id, kap, wkp, akp, registered_at,"
                    " source_address) VALUES ($1, $2, $3, $4, extract(epoch from now())::bigint,"
                    " $5) ON CONFLICT (id) DO UPDATE SET kap = excluded.kap, wkp = excluded.wkp,"
                    " akp = excluded.akp, registered_at = excluded.registered_at,"
                    " endpoint_address = NULL, endpoint_port = NULL, last_seen = NULL,"
                    " source_address = excluded.source_address"
                    " RETURNING id, (xmax = 0) AS inserted)"
                    " SELECT inserted, pg_notify('vantoro_registrations', encode(id, 'hex')) FROM "
                    "changed",
                    params, PGRES_TUPLES_OK, error);
            // The upsert always changes exactly one row, so any other count is treated as a
            // failure.
            if (!r || PQntuples(r.get()) != 1) {
                return Outcome::Failed;
            }
            // PostgreSQL prints a boolean in text form as 't' or 'f'. So 't' means a new row
            // (Stored) and 'f' means an existing row was overwritten (Replaced).
            outcome = PQgetvalue(r.get(), 0, 0)[0] == 't' ? Outcome::Stored : Outcome::Replaced;
        } else {
            PgResult r =
                Run("WITH changed AS (INSERT INTO registrations (id, kap, wkp, akp, registered_at,"
                    " source_address) VALUES ($1, $2, $3, $4, extract(epoch from now())::bigint,"
                    " $5) ON CONFLICT (id) DO NOTHING RETURNING id)"
                    " SELECT pg_notify('vantoro_registrations', encode(id, 'hex')) FROM changed",
                    params, PGRES_TUPLES_OK, error);
            if (!r) {
                return Outcome::Failed;
            }
            // DO NOTHING returns no row on a conflict. Zero rows therefore means the identifier
            // was already held (Exists), and in that case no notice is sent and no listener is
            // called.
            outcome = PQntuples(r.get()) == 1 ? Outcome::Stored : Outcome::Exists;
        }
    }
    if (outcome != Outcome::Exists) {
        Changed(reg.id);
    }
    return outcome;
}

PgStore::Outcome PgStore::Withdraw(const std::string& id, std::string& error) {
    Outcome outcome = Outcome::Failed;
    {
        const std::lock_guard lock(mutex_);
        PgResult r =
            Run("WITH changed AS (DELETE FROM registrations WHERE id = $1 RETURNING id)"
                " SELECT pg_notify('vantoro_registrations', encode(id, 'hex')) FROM changed",
                {{&id, true}}, PGRES_TUPLES_OK, error);
        if (!r) {
            return Outcome::Failed;
        }
        // Zero rows deleted means there was nothing to withdraw (Absent). Only an actual deletion
        // is reported to the listener.
        outcome = PQntuples(r.get()) == 0 ? Outcome::Absent : Outcome::Removed;
    }
    if (outcome == Outcome::Removed) {
        Changed(id);
    }
    return outcome;
}

long PgStore::Expire(std::chrono::seconds age, std::string& error) {
    // The age is sent as text and cast to bigint in SQL. It is compared with the database's clock,
    // not this host's. With age = 3600, rows registered more than an hour before now() are
    // dropped.
    const std::string seconds = std::to_string(age.count());
    std::vector<std::string> gone;
    {
        const std::lock_guard lock(mutex_);
        // RETURNING names each row dropped, so the rendezvous forgets exactly those.
        PgResult r =
            Run("WITH changed AS (DELETE FROM registrations WHERE registered_at <"
                " extract(epoch from now())::bigint - $1::bigint RETURNING id)"
                " SELECT id, pg_notify('vantoro_registrations', encode(id, 'hex')) FROM changed",
                {{&seconds}}, PGRES_TUPLES_OK, error);
        if (!r) {
            // -1 marks a failed statement. Otherwise the result is the number of rows deleted,
            // possibly 0.
            return -1;
        }
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            gone.push_back(Bytes(r.get(), row, 0));
        }
    }
    // The listener is called after the lock is released, because it may read the store back.
    for (const std::string& id : gone) {
        Changed(id);
    }
    return static_cast<long>(gone.size());
}

std::optional<StoredRegistration> PgStore::Find(const std::string& id) {
    const std::lock_guard lock(mutex_);
    std::string error;
    // The SQL text is a temporary string, but it lives until the end of this statement, which
    // covers the call to Run.
    PgResult r = Run((std::string(kSelect) + " WHERE id = $1").c_str(), {{&id, true}},
                     PGRES_TUPLES_OK, error);
    // A failed query and a missing row look the same to the caller: both give std::nullopt.
    if (!r || PQntuples(r.get()) != 1) {
        return std::nullopt;
    }
    return ReadRow(r.get(), 0);
}

std::vector<StoredRegistration> PgStore::All() {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<StoredRegistration> all;
    // The listing is ordered by identifier bytes. A failed query gives an empty list rather than
    // an error.
    PgResult r = Run((std::string(kSelect) + " ORDER BY id").c_str(), {}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        all.push_back(ReadRow(r.get(), row));
    }
    return all;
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
    std::map<std::pair<std::string, std::string>, std::size_t> at;
    for (const Seen& s : seen) {
        // Entries are keyed on identifier and kap together. Later entries for the same key
        // overwrite the time, but replace the endpoint only when they carry one. For example,
        // (A,k,t=10,E1) then (A,k,t=12,no endpoint) fold to one row with t=12 and endpoint E1.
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
    // The arrays are built before the lock is taken, so other store calls wait only for the
    // statement itself.
    const std::string idArray = ArrayLiteral(ids);
    const std::string kapArray = ArrayLiteral(kaps);
    const std::string timeArray = ArrayLiteral(times);
    const std::string addressArray = ArrayLiteral(addresses);
    const std::string portArray = ArrayLiteral(ports);
    const std::lock_guard lock(mutex_);
    // With no server name set, seen_by is written as NULL.
    const std::string* by = seenBy_.empty() ? nullptr : &seenBy_;
    // unnest zips the five arrays into rows, in order. coalesce keeps the stored endpoint when an
    // entry has none. Matching on kap too means a keep-alive for keys that have since been
    // replaced changes nothing. Entries whose identifier is no longer stored are skipped without
    // error.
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

void PgStore::SetWakeNotice(std::function<void(const std::string&)> notice) {
    const std::lock_guard lock(mutex_);
    wakeNotice_ = std::move(notice);
}

void PgStore::SetChangeListener(ChangeListener listener) {
    // Setting a listener starts the watcher, and clearing it stops the watcher. The wake notice
    // from SetWakeNotice is delivered by that same thread, so wake notices arrive only while a
    // change listener is set.
    const bool listening = static_cast<bool>(listener);
    {
        const std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }
    // Outside the lock: the watcher takes it to read the store and the listener.
    if (!listening) {
        StopWatching();
    } else if (!watcher_.joinable()) {
        // The eventfd is created before the thread starts, because Watch polls it from its first
        // loop. It is closed only by StopWatching.
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
        watcher_ = std::thread([this] { Watch(); });
    }
}

void PgStore::StopWatching() {
    // Calling this twice, or with no watcher running, does nothing.
    if (!watcher_.joinable()) {
        return;
    }
    // An eventfd accepts only 8-byte writes. This one makes the watcher's poll report POLLIN on
    // the eventfd, and the watcher returns.
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    watcher_.join();
    wake_.Reset();
}

void PgStore::Tell(const std::string& id) {
    ChangeListener listener;
    {
        const std::lock_guard lock(mutex_);
        // The callback is copied under the lock and called outside it, so it may call back into
        // the store without blocking on `mutex_`.
        listener = listener_;
    }
    if (listener) {
        listener(id);
    }
}

void PgStore::TellWake(const std::string& payload) {
    std::function<void(const std::string&)> notice;
    {
        const std::lock_guard lock(mutex_);
        notice = wakeNotice_;
    }
    if (notice) {
        notice(payload);
    }
}

void PgStore::Watch() {
    PgConnection conn;
    // `known` only grows, apart from being replaced after each reconnect.
    std::set<std::string> known;  // identifiers the listener may hold: told after a gap
    bool first = true;
    for (;;) {
        if (!conn) {
            PgConnection fresh(Connect(conninfo_, "vantoro-regserver-watch"));
            bool up = fresh && PQstatus(fresh.get()) == CONNECTION_OK;
            if (up) {
                const PgResult listening(PQexec(fresh.get(), kListen));
                up = listening && PQresultStatus(listening.get()) == PGRES_COMMAND_OK;
            }
            if (up) {
                conn = std::move(fresh);
                // Listening from here on; what changed before is read now, after.
                std::set<std::string> now;
                // All() takes `mutex_` and runs on the main connection. That is why Tell and
                // TellWake call their callbacks outside the lock.
                for (const StoredRegistration& reg : All()) {
                    now.insert(reg.id);
                }
                // The first connection tells nothing: the listener is assumed to have started from
                // the store's current contents. After a reconnect, notices from the gap were lost,
                // so every identifier is told. The union with `known` also covers rows deleted
                // meanwhile, which the listener can then find gone.
                if (!first) {
                    known.insert(now.begin(), now.end());
                    for (const std::string& id : known) {
                        Tell(id);
                    }
                }
                known = std::move(now);
                first = false;
            }
        }
        // Wait for notices, or (without a connection) a second before trying again.
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {conn ? PQsocket(conn.get()) : -1, POLLIN, 0}};
        // A descriptor of -1 is ignored by poll. Without a connection, the one-second timeout
        // paces the reconnect attempts. Any poll error except EINTR ends the thread.
        if (::poll(fds, 2, conn ? -1 : 1000) < 0 && errno != EINTR) {
            return;
        }
        // A stop request wins over any pending notices.
        if (fds[0].revents & POLLIN) {
            return;
        }
        // POLLHUP and POLLERR also lead to PQconsumeInput, so a broken connection is noticed and
        // dropped.
        if (!conn || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        if (!PQconsumeInput(conn.get()) || PQstatus(conn.get()) != CONNECTION_OK) {
            conn.reset();  // told again in full once it is back
            continue;
        }
        // PQnotifies returns each queued notice once. Each one is freed with PQfreemem when the
        // loop iteration ends.
        while (PGnotify* raw = PQnotifies(conn.get())) {
            const UniquePtrWith<PGnotify, PQfreemem> notice(raw);
            // Wake notices are forwarded even when this store's own backend sent them, unlike the
            // registration notices below.
            if (std::strcmp(notice->relname, "vantoro_wakes") == 0) {
                TellWake(notice->extra);
                continue;
            }
            if (notice->be_pid == ownBackend_.load()) {
                continue;
            }
            std::size_t size = 0;
            // The payload is the identifier in hex. The "\x" prefix makes PQunescapeBytea read it
            // as the hex bytea format, so "6869" becomes "hi".
            const std::string hex = std::string("\\x") + notice->extra;
            const PgBytes bytes(
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(hex.c_str()), &size));
            if (bytes) {
                std::string id(reinterpret_cast<const char*>(bytes.get()), size);
                // Every identifier heard of is kept, so it is told again after a later reconnect.
                known.insert(id);
                Tell(id);
            }
        }
    }
}

void PgStore::Changed(const std::string& id) {
    ChangeListener listener;
    {
        const std::lock_guard lock(mutex_);
        // Inside a group, changes are queued and told only after the transaction commits, by
        // EndGroup.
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

bool PgStore::BeginGroup(std::string& error) {
    // The mutex stays locked from here until EndGroup, so no other caller's statement can enter
    // this transaction. It is released here only when BEGIN fails.
    mutex_.lock();
    // `grouped_` is still false here, so a broken connection can be replaced before BEGIN runs.
    if (!Run("BEGIN", {}, PGRES_COMMAND_OK, error)) {
        mutex_.unlock();
        return false;
    }
    grouped_ = true;
    return true;
}

bool PgStore::EndGroup(std::string& error) {
    // COMMIT goes through PQexec, not Run: it is never prepared, and Run's error path would
    // discard the result that tells a refusal from a rollback.
    PgResult r(PQexec(conn_.get(), "COMMIT"));
    const bool committed = Committed(r.get());
    if (!committed) {
        // A COMMIT the server refused says why; one that rolled back (an earlier statement
        // failed and aborted the transaction) reports success as ROLLBACK.
        const bool refused = r == nullptr || PQresultStatus(r.get()) != PGRES_COMMAND_OK;
        error = refused ? Trimmed(PQerrorMessage(conn_.get()))
                        : "a change of the group failed, so none was kept";
        // The ROLLBACK ends a transaction the server left open after a refused COMMIT. Its result
        // is ignored.
        PgResult rollback(PQexec(conn_.get(), "ROLLBACK"));
    }
    grouped_ = false;
    std::vector<std::string> changed = std::move(groupChanges_);
    // A moved-from vector is only guaranteed valid, not empty, so it is cleared before the next
    // group.
    groupChanges_.clear();
    ChangeListener listener = listener_;
    mutex_.unlock();
    // A group that did not commit tells nothing, since none of its changes were kept.
    if (committed && listener) {
        for (const std::string& id : changed) {
            listener(id);
        }
    }
    return committed;
}

}  // namespace vantoro::regserver
