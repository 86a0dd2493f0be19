#include "regserver/pg/pg_store.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "regserver/core/formats.h"
#include "regserver/store/schema.h"

namespace vantoro::regserver {
namespace {

using PgBytes = UniquePtrWith<unsigned char, PQfreemem>;

std::string Trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? std::string("the database connection failed") : text;
}

PGconn* Connect(const std::string& conninfo, const char* name = "vantoro-regserver") {
    // Ours first: a setting the operator's string gives overrides them. The client waits
    // 5 s for an answer, so a database that does not answer must fail well before.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"3", name, conninfo.c_str(), nullptr};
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
    std::size_t size = 0;
    PgBytes raw(
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column)), &size));
    return raw ? std::string(reinterpret_cast<const char*>(raw.get()), size) : std::string();
}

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
    std::string out = "{";
    for (const std::optional<std::string>& item : items) {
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
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// Every change names its identifier, hex-encoded, on this channel (pg_notify in the same
// statement); PostgreSQL delivers it to the other servers' stores when it commits. After
// the identifier come the change's number and the changing server's row: "hex seq server".
// Wakes one server asks another to send go by their own channel (wake_routing.h).
constexpr const char* kListen = "LISTEN vantoro_registrations; LISTEN vantoro_wakes";

std::int64_t Integer(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

using FenceClock = PeerFence::Clock;

constexpr const char* kSelect =
    "SELECT id, kap, wkp, akp, registered_at, endpoint_address, endpoint_port, last_seen,"
    " source_address, seen_by FROM registrations";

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
    return r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK &&
           std::strcmp(PQcmdStatus(const_cast<PGresult*>(r)), "COMMIT") == 0;
}

// The schema steps' view of the connection.
class PgSchema final : public SchemaConnection {
  public:
    explicit PgSchema(PGconn* conn) : conn_(conn) {}
    SqlDialect Dialect() const override { return SqlDialect::Postgres; }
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
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
            error = Trimmed(PQerrorMessage(conn_));
            return std::nullopt;
        }
        return Number(r.get(), 0, 0);
    }
    std::optional<bool> HasColumn(const std::string& table, const std::string& column,
                                  std::string& error) override {
        const char* values[] = {table.c_str(), column.c_str()};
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
    return std::make_unique<PgStore>(conninfo, std::move(conn));
}

PgStore::PgStore(std::string conninfo, PgConnection conn)
    : conninfo_(std::move(conninfo)),
      conn_(std::move(conn)),
      fence_(std::make_unique<PeerFence>(peerOptions_.lease)) {
    ownBackend_ = PQbackendPID(conn_.get());
}

void PgStore::SetPeerOptions(PeerOptions options) {
    if (watcher_.joinable()) {
        return;  // the watcher reads them: set before it starts
    }
    peerOptions_ = std::move(options);
    fence_ = std::make_unique<PeerFence>(peerOptions_.lease);
    const std::lock_guard lock(mutex_);
    LimitIdleTransactions();
}

void PgStore::LimitIdleTransactions() {
    // A server stopped inside a transaction would hold its row locks, and with them the
    // others' changes, for as long as it stays stopped: the database ends it after a lease.
    const std::string sql =
        "SET idle_in_transaction_session_timeout = " + std::to_string(peerOptions_.lease.count());
    const PgResult r(PQexec(conn_.get(), sql.c_str()));
}

bool PgStore::Acting() const {
    return !fencing_.load() || fence_->Acting();
}

bool PgStore::MayChange(std::string& error) {
    if (!fencing_.load() || (watchUp_.load() && fence_->Acting())) {
        return true;
    }
    error =
        "this server is out of touch with the other servers (its notice connection or "
        "lease is down); it takes no change until it is back";
    return false;
}

void PgStore::AfterCommit(std::int64_t seq) {
    if (seq <= 0 || !fencing_.load()) {
        return;
    }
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
    if (!fence_->Await(seq, recheck, 3 * fence_->Lease())) {
        Note("change " + std::to_string(seq) +
             " was not acknowledged by every other server within three leases");
    }
}

void PgStore::Note(const std::string& line) const {
    if (peerOptions_.log) {
        peerOptions_.log(line);
    }
}

PgStore::~PgStore() {
    StopWatching();
}

bool PgStore::Reconnect(std::string& error) {
    PgConnection fresh(Connect(conninfo_));
    if (!fresh || PQstatus(fresh.get()) != CONNECTION_OK) {
        error = fresh ? Trimmed(PQerrorMessage(fresh.get())) : "out of memory";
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
    if (!grouped_ && PQstatus(conn_.get()) != CONNECTION_OK && !Reconnect(error)) {
        return nullptr;
    }
    const PgParamArrays arrays(params);
    // Each statement is parsed and planned once per connection, then only bound and run:
    // that was most of the database's work for a registration. Statements built on the
    // fly could differ each time: past a few dozen, new ones run unprepared.
    constexpr std::size_t kMostPrepared = 64;
    auto known = prepared_.find(std::string_view(sql));
    if (known == prepared_.end() && prepared_.size() < kMostPrepared) {
        std::string name = "s" + std::to_string(prepared_.size());
        PgResult made(
            PQprepare(conn_.get(), name.c_str(), sql, static_cast<int>(params.size()), nullptr));
        if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
            error = Trimmed(PQerrorMessage(conn_.get()));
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
    const std::string server = std::to_string(serverId_.load());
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
            outcome = PQgetvalue(r.get(), 0, 0)[0] == 't' ? Outcome::Stored : Outcome::Replaced;
            seq = Number(r.get(), 0, 2);
        } else {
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
            seq = outcome == Outcome::Stored ? Number(r.get(), 0, 1) : 0;
        }
        if (grouped_) {
            groupSeq_ = std::max(groupSeq_, seq);
            seq = 0;
        } else if (seq > 0 && fence_) {
            fence_->Committed(seq);
        }
    }
    if (outcome != Outcome::Exists) {
        Changed(reg.id);
    }
    AfterCommit(seq);
    return outcome;
}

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
        seq = outcome == Outcome::Removed ? Number(r.get(), 0, 1) : 0;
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
            gone.push_back(Bytes(r.get(), row, 0));
            seq = std::max(seq, Number(r.get(), row, 2));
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

std::optional<StoredRegistration> PgStore::Find(const std::string& id) {
    const std::lock_guard lock(mutex_);
    std::string error;
    PgResult r = Run((std::string(kSelect) + " WHERE id = $1").c_str(), {{&id, true}},
                     PGRES_TUPLES_OK, error);
    if (!r || PQntuples(r.get()) != 1) {
        return std::nullopt;
    }
    return ReadRow(r.get(), 0);
}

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
    const std::string idArray = ArrayLiteral(ids);
    const std::string kapArray = ArrayLiteral(kaps);
    const std::string timeArray = ArrayLiteral(times);
    const std::string addressArray = ArrayLiteral(addresses);
    const std::string portArray = ArrayLiteral(ports);
    const std::lock_guard lock(mutex_);
    const std::string* by = seenBy_.empty() ? nullptr : &seenBy_;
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
    const bool listening = static_cast<bool>(listener);
    {
        const std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }
    // Outside the lock: the watcher takes it to read the store and the listener.
    if (!listening) {
        StopWatching();
    } else if (!watcher_.joinable()) {
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
        fencing_ = true;
        {
            const std::lock_guard lock(joinMutex_);
            firstJoinDone_ = false;
        }
        watcher_ = std::thread([this] { Watch(); });
        // The server acts once the others know it; a database that does not answer by
        // then leaves it refusing until the watcher gets through.
        std::unique_lock lock(joinMutex_);
        joined_.wait_for(lock, 2 * fence_->Lease() + std::chrono::seconds(5),
                         [this] { return firstJoinDone_; });
    }
}

void PgStore::StopWatching() {
    if (!watcher_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    watcher_.join();
    wake_.Reset();
    fencing_ = false;
    watchUp_ = false;
    fence_->Poke();
}

void PgStore::Tell(const std::string& id) {
    ChangeListener listener;
    {
        const std::lock_guard lock(mutex_);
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

// What the watcher keeps of the fence between turns.
struct PgStore::Fencing {
    bool joining = false;  // said hello, waiting for every live server to have heard it
    bool first = true;     // the first join: the rendezvous reads the table itself after it
    bool acted = false;    // acted since the last join: a lapse is news
    bool lapsed = false;   // the lapse was logged; its end will be too
    std::int64_t helloSeq = 0;
    FenceClock::time_point joinSent;  // the lease the join took, sent at
    FenceClock::time_point lastHello;
    FenceClock::time_point nextRenewal;
    std::map<std::int64_t, std::int64_t> owed;  // server -> its highest change applied here
};

namespace {

// Runs `sql` with text parameters on the watcher's connection.
PgResult Query(PGconn* conn, const char* sql, const std::vector<std::string>& params,
               ExecStatusType want) {
    std::vector<const char*> values;
    for (const std::string& p : params) {
        values.push_back(p.c_str());
    }
    PgResult r(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                            nullptr, nullptr, 0));
    return r && PQresultStatus(r.get()) == want ? std::move(r) : nullptr;
}

// Every other server's lease, as seconds left.
bool ReadPeers(PGconn* conn, std::int64_t self, PeerFence& fence) {
    PgResult r = Query(conn,
                       "SELECT id, lease_until - extract(epoch from clock_timestamp()) FROM servers"
                       " WHERE id <> $1::bigint",
                       {std::to_string(self)}, PGRES_TUPLES_OK);
    if (!r) {
        return false;
    }
    const FenceClock::time_point readAt = FenceClock::now();
    std::vector<PeerFence::PeerRow> rows;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        rows.push_back(
            {Number(r.get(), row, 0), std::strtod(PQgetvalue(r.get(), row, 1), nullptr)});
    }
    fence.Refresh(rows, readAt);
    return true;
}

}  // namespace

void PgStore::Watch() {
    PgConnection conn;
    std::set<std::string> known;  // identifiers the listener may hold: told after a gap
    Fencing f;
    for (;;) {
        if (!conn) {
            PgConnection fresh(Connect(conninfo_, "vantoro-regserver-watch"));
            bool up = fresh && PQstatus(fresh.get()) == CONNECTION_OK;
            if (up) {
                const PgResult listening(PQexec(fresh.get(), kListen));
                up = listening && PQresultStatus(listening.get()) == PGRES_COMMAND_OK;
            }
            // Listening from here on; what changed before is read once the join is done.
            if (up && FenceJoin(fresh.get(), f)) {
                conn = std::move(fresh);
            }
        }
        NoteLapse(f);
        if (conn && (!FenceTick(conn.get(), f, known) || !Drain(conn.get(), f, known))) {
            conn.reset();
            watchUp_ = false;
        }
        // Wait for notices, or (without a connection) a second before trying again.
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {conn ? PQsocket(conn.get()) : -1, POLLIN, 0}};
        if (::poll(fds, 2, conn ? FenceTimeoutMs(f) : 1000) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            FenceLeave(conn.get());
            return;
        }
        if (!conn || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        if (!PQconsumeInput(conn.get()) || PQstatus(conn.get()) != CONNECTION_OK) {
            conn.reset();  // told again in full once it is back
            watchUp_ = false;
            continue;
        }
        if (!Drain(conn.get(), f, known)) {
            conn.reset();
            watchUp_ = false;
        }
    }
}

bool PgStore::Drain(PGconn* conn, Fencing& f, std::set<std::string>& known) {
    // A statement of the watcher's own reads notices off the socket too: they wait in
    // libpq, not in the socket, so the queue is emptied until acknowledging brings no more.
    for (int round = 0; round < 1000; ++round) {
        bool any = false;
        bool ok = true;
        while (PGnotify* raw = PQnotifies(conn)) {
            const UniquePtrWith<PGnotify, PQfreemem> notice(raw);
            any = true;
            if (std::strcmp(notice->relname, "vantoro_wakes") == 0) {
                TellWake(notice->extra);
                continue;
            }
            if (std::strcmp(notice->relname, "vantoro_registrations") != 0) {
                ok = FenceNotice(conn, f, *notice) && ok;
                continue;
            }
            const std::vector<std::string> words = Words(notice->extra ? notice->extra : "");
            const std::int64_t origin = words.size() >= 3 ? Integer(words[2]) : 0;
            if (notice->be_pid == ownBackend_.load() ||
                (origin != 0 && origin == serverId_.load()) || words.empty()) {
                continue;
            }
            std::size_t size = 0;
            const std::string hex = "\\x" + words[0];
            const PgBytes bytes(
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(hex.c_str()), &size));
            if (bytes) {
                std::string id(reinterpret_cast<const char*>(bytes.get()), size);
                known.insert(id);
                Tell(id);
            }
            if (origin != 0) {
                // Told, so the old patterns are gone here: the changing server may answer.
                std::int64_t& owed = f.owed[origin];
                owed = std::max(owed, Integer(words[1]));
            }
        }
        if (!ok || !FenceSendAcks(conn, f)) {
            return false;
        }
        if (!any) {
            return true;
        }
    }
    return true;
}

bool PgStore::FenceJoin(PGconn* conn, Fencing& f) {
    // Nothing is acted on from here until the others know this server and it has read
    // every registration again: a change it missed meanwhile was not waited for.
    fence_->StopActing();
    f.acted = false;
    watchUp_ = false;
    const PgResult listening(PQexec(conn, "LISTEN vantoro_servers; LISTEN vantoro_applied"));
    if (!listening || PQresultStatus(listening.get()) != PGRES_COMMAND_OK) {
        return false;
    }
    const FenceClock::time_point sentAt = FenceClock::now();
    const std::string lease = std::to_string(static_cast<double>(fence_->Lease().count()) / 1000);
    if (serverId_.load() == 0) {
        // Rows of servers gone a day ago are nobody's.
        const PgResult swept(PQexec(conn,
                                    "DELETE FROM servers WHERE lease_until <"
                                    " extract(epoch from clock_timestamp()) - 86400"));
        PgResult r = Query(conn,
                           "INSERT INTO servers (name, udp_endpoint, started_at, lease_until)"
                           " VALUES ($1, $2, extract(epoch from now())::bigint,"
                           " extract(epoch from clock_timestamp()) + $3::float8) RETURNING id",
                           {peerOptions_.name, peerOptions_.udpEndpoint, lease}, PGRES_TUPLES_OK);
        if (!r || PQntuples(r.get()) != 1) {
            return false;
        }
        serverId_ = Number(r.get(), 0, 0);
    } else {
        PgResult r = Query(
            conn,
            "INSERT INTO servers (id, name, udp_endpoint, started_at, lease_until)"
            " VALUES ($4::bigint, $1, $2, extract(epoch from now())::bigint,"
            " extract(epoch from clock_timestamp()) + $3::float8)"
            " ON CONFLICT (id) DO UPDATE SET lease_until = excluded.lease_until",
            {peerOptions_.name, peerOptions_.udpEndpoint, lease, std::to_string(serverId_.load())},
            PGRES_COMMAND_OK);
        if (!r) {
            return false;
        }
    }
    if (!ReadPeers(conn, serverId_.load(), *fence_)) {
        return false;
    }
    f.joining = true;
    f.joinSent = sentAt;
    f.nextRenewal = sentAt + fence_->Lease() / 4;
    f.helloSeq = 0;
    f.lastHello = {};
    return true;
}

bool PgStore::FenceTick(PGconn* conn, Fencing& f, std::set<std::string>& known) {
    const std::string self = std::to_string(serverId_.load());
    const std::string lease = std::to_string(static_cast<double>(fence_->Lease().count()) / 1000);
    FenceClock::time_point now = FenceClock::now();
    if (f.joining && now - f.lastHello >= std::chrono::milliseconds(200)) {
        // Said again until heard: a server that was reconnecting itself missed the first.
        PgResult r = Query(conn,
                           "SELECT n.seq, pg_notify('vantoro_servers', $1 || ' ' || n.seq) FROM"
                           " (SELECT nextval('vantoro_change_seq') AS seq) n",
                           {self}, PGRES_TUPLES_OK);
        if (!r || PQntuples(r.get()) != 1) {
            return false;
        }
        if (f.helloSeq == 0) {
            f.helloSeq = Number(r.get(), 0, 0);
        }
        f.lastHello = now;
    }
    if (f.joining) {
        PeerFence::Owing owing = fence_->Check(f.helloSeq);
        if (!owing.recheck.empty()) {
            if (!ReadPeers(conn, serverId_.load(), *fence_)) {
                return false;
            }
            owing = fence_->Check(f.helloSeq);
        }
        if (owing.done) {
            // Every live server knows this one now and waits for it: read everything again.
            // A big table takes a while; the lease is renewed meanwhile, so the others go
            // on waiting for this server rather than count it gone while it catches up.
            bool renewing = true;
            const auto tell = [&](const std::string& id) {
                Tell(id);
                if (renewing && FenceClock::now() >= f.nextRenewal) {
                    const FenceClock::time_point sent = FenceClock::now();
                    PgResult renewed = Query(conn,
                                             "UPDATE servers SET lease_until = extract(epoch"
                                             " from clock_timestamp()) + $2::float8 WHERE id"
                                             " = $1::bigint",
                                             {self, lease}, PGRES_COMMAND_OK);
                    renewing = renewed != nullptr;
                    f.nextRenewal = sent + fence_->Lease() / 4;
                }
            };
            if (!f.first) {
                for (const std::string& id : known) {
                    tell(id);
                }
            }
            std::set<std::string> held;
            bool read = false;
            {
                const std::lock_guard lock(mutex_);
                std::string error;
                PgResult r = Run("SELECT id FROM registrations", {}, PGRES_TUPLES_OK, error);
                for (int row = 0; r && row < PQntuples(r.get()); ++row) {
                    held.insert(Bytes(r.get(), row, 0));
                }
                read = r != nullptr;
            }
            if (!read) {
                return true;  // the main connection failed: again at the next turn
            }
            if (!f.first) {
                for (const std::string& id : held) {
                    if (!known.contains(id)) {
                        tell(id);
                    }
                }
            }
            known = std::move(held);
            if (!renewing) {
                return false;  // the lease may have run out meanwhile: join again
            }
            // The lease starts again now.
            const FenceClock::time_point sentAt = FenceClock::now();
            PgResult r = Query(conn,
                               "UPDATE servers SET lease_until = extract(epoch from"
                               " clock_timestamp()) + $2::float8 WHERE id = $1::bigint",
                               {self, lease}, PGRES_COMMAND_OK);
            if (!r) {
                return false;
            }
            if (std::strcmp(PQcmdTuples(r.get()), "1") != 0) {
                return FenceJoin(conn, f);
            }
            fence_->ActFrom(sentAt);
            f.nextRenewal = sentAt + fence_->Lease() / 4;
            f.joining = false;
            f.acted = true;
            watchUp_ = true;
            if (f.lapsed) {
                f.lapsed = false;
                Note("lease renewed and every registration read again: acting again");
            }
            if (f.first) {
                f.first = false;
                {
                    const std::lock_guard lock(joinMutex_);
                    firstJoinDone_ = true;
                }
                joined_.notify_all();
            }
            now = FenceClock::now();
        }
    }
    if (now < f.nextRenewal) {
        return true;
    }
    // The lease, and everybody else's with it in the same round trip.
    const FenceClock::time_point sentAt = FenceClock::now();
    PgResult r = Query(conn,
                       "WITH renewed AS (UPDATE servers SET lease_until = extract(epoch from"
                       " clock_timestamp()) + $2::float8 WHERE id = $1::bigint RETURNING id)"
                       " SELECT 0::bigint, count(*)::float8 FROM renewed UNION ALL"
                       " SELECT id, lease_until - extract(epoch from clock_timestamp())"
                       " FROM servers WHERE id <> $1::bigint",
                       {self, lease}, PGRES_TUPLES_OK);
    if (!r || PQntuples(r.get()) < 1) {
        return false;
    }
    const FenceClock::time_point readAt = FenceClock::now();
    const bool renewed = std::strtod(PQgetvalue(r.get(), 0, 1), nullptr) > 0;
    std::vector<PeerFence::PeerRow> rows;
    for (int row = 1; row < PQntuples(r.get()); ++row) {
        rows.push_back(
            {Number(r.get(), row, 0), std::strtod(PQgetvalue(r.get(), row, 1), nullptr)});
    }
    fence_->Refresh(rows, readAt);
    f.nextRenewal = sentAt + fence_->Lease() / 4;
    if (f.joining) {
        f.joinSent = sentAt;
        return renewed || FenceJoin(conn, f);
    }
    if (!renewed || !fence_->Acting()) {
        // Lapsed while connected (stopped, or too slow): the others stopped waiting for
        // this server, so it joins again before it acts. A process stopped between the
        // loop's own look and this one lapses here first.
        NoteLapse(f);
        return FenceJoin(conn, f);
    }
    fence_->ActFrom(sentAt);
    return true;
}

void PgStore::NoteLapse(Fencing& f) {
    if (f.acted && !fence_->Acting()) {
        f.acted = false;
        f.lapsed = true;
        Note(
            "lease lapsed: out of touch with the database, so no keep-alive is "
            "acknowledged and no wake sent until the server is back");
    }
}

bool PgStore::FenceNotice(PGconn* conn, Fencing& f, const PGnotify& notice) {
    const std::vector<std::string> words = Words(notice.extra ? notice.extra : "");
    const std::int64_t self = serverId_.load();
    if (std::strcmp(notice.relname, "vantoro_servers") == 0 && words.size() >= 2) {
        const std::int64_t origin = Integer(words[0]);
        if (origin == self) {
            return true;
        }
        if (words[1] == "bye") {
            fence_->Remove(origin);
            return true;
        }
        // A server joining: waited for from now on. It reads every registration once it
        // has heard from everybody, so it holds whatever this server committed so far.
        if (!ReadPeers(conn, self, *fence_)) {
            return false;
        }
        fence_->Acked(origin, fence_->LastCommitted());
        std::int64_t& owed = f.owed[origin];
        owed = std::max(owed, Integer(words[1]));
    } else if (std::strcmp(notice.relname, "vantoro_applied") == 0 && words.size() >= 3) {
        if (Integer(words[1]) == self && Integer(words[0]) != self) {
            fence_->Acked(Integer(words[0]), Integer(words[2]));
        }
    }
    return true;
}

bool PgStore::FenceSendAcks(PGconn* conn, Fencing& f) {
    if (f.owed.empty()) {
        return true;
    }
    // "acknowledging server, changing server, its change number"; losing one in a crash
    // only makes the other wait out the lease, so it need not wait for a sync.
    std::string sql = "BEGIN; SET LOCAL synchronous_commit = off; SELECT ";
    const std::string self = std::to_string(serverId_.load());
    bool comma = false;
    for (const auto& [origin, seq] : f.owed) {
        sql += (comma ? ", " : "") + std::string("pg_notify('vantoro_applied', '") + self + " " +
               std::to_string(origin) + " " + std::to_string(seq) + "')";
        comma = true;
    }
    sql += "; COMMIT";
    f.owed.clear();
    const PgResult r(PQexec(conn, sql.c_str()));
    return Committed(r.get());
}

void PgStore::FenceLeave(PGconn* conn) {
    if (conn == nullptr || serverId_.load() == 0) {
        return;
    }
    // A server that stops ends its lease at once: nobody waits for it.
    Query(conn,
          "WITH gone AS (DELETE FROM servers WHERE id = $1::bigint RETURNING id)"
          " SELECT pg_notify('vantoro_servers', id || ' bye') FROM gone",
          {std::to_string(serverId_.load())}, PGRES_TUPLES_OK);
}

int PgStore::FenceTimeoutMs(const Fencing& f) const {
    const FenceClock::time_point now = FenceClock::now();
    FenceClock::time_point until = f.nextRenewal;
    if (f.joining) {
        until = std::min(until, now + std::chrono::milliseconds(50));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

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
    PgResult r(PQexec(conn_.get(), "COMMIT"));
    const bool committed = Committed(r.get());
    if (!committed) {
        // A COMMIT the server refused says why; one that rolled back (an earlier statement
        // failed and aborted the transaction) reports success as ROLLBACK.
        const bool refused = r == nullptr || PQresultStatus(r.get()) != PGRES_COMMAND_OK;
        error = refused ? Trimmed(PQerrorMessage(conn_.get()))
                        : "a change of the group failed, so none was kept";
        PgResult rollback(PQexec(conn_.get(), "ROLLBACK"));
    }
    grouped_ = false;
    std::vector<std::string> changed = std::move(groupChanges_);
    groupChanges_.clear();
    const std::int64_t seq = committed ? groupSeq_ : 0;
    groupSeq_ = 0;
    if (seq > 0) {
        fence_->Committed(seq);
    }
    ChangeListener listener = listener_;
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
