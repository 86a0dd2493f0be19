// The store's watcher and the lease protocol among the servers sharing the database: one
// thread on a connection of its own LISTENs for the others' changes and wake notices, holds
// this server's lease in the servers table and acknowledges what it applied (peer_fence.h
// keeps the bookkeeping).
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

namespace vantoro::regserver {
namespace {

// Every change names its identifier, hex-encoded, on this channel (pg_notify in the same
// statement); PostgreSQL delivers it to the other servers' stores when it commits. After
// the identifier come the change's number and the changing server's row: "hex seq server".
// Wakes one server asks another to send go by their own channel (wake_routing.h).
constexpr const char* kListen = "LISTEN vantoro_registrations; LISTEN vantoro_wakes";

std::int64_t Integer(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

using FenceClock = PeerFence::Clock;

}  // namespace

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
            {PgNumberAt(r.get(), row, 0), std::strtod(PQgetvalue(r.get(), row, 1), nullptr)});
    }
    fence.Refresh(rows, readAt);
    return true;
}

}  // namespace

void PgStore::Watch() {
    watcherThread_ = std::this_thread::get_id();
    PgConnection conn;
    std::set<std::string> known;  // identifiers the listener may hold: told after a gap
    Fencing f;
    for (;;) {
        if (!conn) {
            PgConnection fresh(ConnectPg(conninfo_, "vantoro-regserver-watch"));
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
    const std::uint64_t failures = readFailures_.load();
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
            break;
        }
    }
    // A changed row the listener could not read is gone from it (its old patterns with it,
    // as the acknowledgement says): this server stops acting until it has read everything.
    if (readFailures_.load() != failures && !f.joining) {
        Note(
            "a registration another server changed could not be read: reading every "
            "registration again before acting");
        return FenceJoin(conn, f);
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
        serverId_ = PgNumberAt(r.get(), 0, 0);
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
    FenceClock::time_point now = FenceClock::now();
    if (f.joining && now - f.lastHello >= std::chrono::milliseconds(200) &&
        !FenceHello(conn, f, now)) {
        return false;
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
            if (const std::optional<bool> turn = FenceCatchUp(conn, f, known)) {
                return *turn;
            }
            now = FenceClock::now();
        }
    }
    if (now < f.nextRenewal) {
        return true;
    }
    return FenceRenew(conn, f);
}

bool PgStore::FenceHello(PGconn* conn, Fencing& f, FenceClock::time_point now) {
    const std::string self = std::to_string(serverId_.load());
    // Said again until heard: a server that was reconnecting itself missed the first.
    PgResult r = Query(conn,
                       "SELECT n.seq, pg_notify('vantoro_servers', $1 || ' ' || n.seq) FROM"
                       " (SELECT nextval('vantoro_change_seq') AS seq) n",
                       {self}, PGRES_TUPLES_OK);
    if (!r || PQntuples(r.get()) != 1) {
        return false;
    }
    if (f.helloSeq == 0) {
        f.helloSeq = PgNumberAt(r.get(), 0, 0);
    }
    f.lastHello = now;
    return true;
}

std::optional<bool> PgStore::FenceCatchUp(PGconn* conn, Fencing& f, std::set<std::string>& known) {
    const std::string self = std::to_string(serverId_.load());
    const std::string lease = std::to_string(static_cast<double>(fence_->Lease().count()) / 1000);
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
    // The identifiers first: that read also finds a main connection the database closed
    // meanwhile (a failover) and opens it again before any row is read.
    std::set<std::string> held;
    bool read = false;
    {
        const std::lock_guard lock(mutex_);
        std::string error;
        PgResult r = Run("SELECT id FROM registrations", {}, PGRES_TUPLES_OK, error);
        for (int row = 0; r && row < PQntuples(r.get()); ++row) {
            held.insert(PgByteaAt(r.get(), row, 0));
        }
        read = r != nullptr;
    }
    if (!read) {
        return true;  // the main connection failed: again at the next turn
    }
    const std::uint64_t failures = readFailures_.load();
    if (!f.first) {
        for (const std::string& id : known) {
            tell(id);
        }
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
    if (readFailures_.load() != failures) {
        return FenceJoin(conn, f);  // a row the listener dropped unread: again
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
    return std::nullopt;
}

bool PgStore::FenceRenew(PGconn* conn, Fencing& f) {
    const std::string self = std::to_string(serverId_.load());
    const std::string lease = std::to_string(static_cast<double>(fence_->Lease().count()) / 1000);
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
            {PgNumberAt(r.get(), row, 0), std::strtod(PQgetvalue(r.get(), row, 1), nullptr)});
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
    return PgCommitted(r.get());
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

}  // namespace vantoro::regserver
