// Registrations kept in PostgreSQL, for several servers sharing one database: the same
// rows and rules as the SQLite store (store.h), through libpq on one connection. Every
// change is committed (synchronous_commit as the server has it) before the caller hears
// of it; a dropped connection is opened again at the next call.
//
// Other servers' changes reach the change listener too: while a listener is set, a
// thread of the store LISTENs on a connection of its own and tells it each identifier
// another server changed. When that connection drops it is opened again (every second
// until it works), and then every identifier held before or now is told once more, so
// nothing changed meanwhile stays stale.
//
// While it watches, the store also fences this server off from the others (peer_fence.h):
// it holds a lease in the `servers` table, acknowledges each change another server made
// once its listener dropped the old patterns, and after a change of its own returns only
// when every other live server has acknowledged it or its lease ended. Without a running
// lease (notice connection or database gone too long) the server must not act: Acting().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/linux/unique_fd.h"
#include "regserver/pg/peer_fence.h"
#include "regserver/pg/pg_connection.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

class PgStore final : public MachineStore {
  public:
    // Connects and brings the schema up to date; nullptr with `error` filled (never the
    // connection string, which may hold a password).
    static std::unique_ptr<PgStore> Open(const std::string& conninfo, std::string& error);
    PgStore(std::string conninfo, PgConnection conn);
    ~PgStore() override;

    Outcome Register(const Registration& reg, std::string& error) override;
    Outcome Withdraw(const std::string& id, std::string& error) override;
    long Expire(std::chrono::seconds age, std::string& error) override;
    std::optional<StoredRegistration> Find(const std::string& id) override;
    std::vector<StoredRegistration> All() override;
    std::vector<StoredRegistration> Page(const std::string& from, std::size_t limit) override;
    std::size_t CountStartingWith(const std::string& prefix) override;
    std::optional<std::string> IdStartingWith(const std::string& prefix, std::size_t skip) override;
    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override;
    void SetChangeListener(ChangeListener listener) override;
    // The name SaveSeen puts down as the server that heard the keep-alives it writes.
    void SetSeenBy(std::string server);
    // Told each notice on the wake channel (wake_routing.h), on the watcher thread; it
    // must return quickly.
    void SetWakeNotice(std::function<void(const std::string& payload)> notice);
    bool BeginGroup(std::string& error) override;
    bool EndGroup(std::string& error) override;

    // How this server takes part among several; set before the change listener.
    struct PeerOptions {
        std::chrono::milliseconds lease{2000};
        std::string name;                             // shown in the servers table
        std::string udpEndpoint;                      // where its rendezvous listens
        std::function<void(const std::string&)> log;  // the lease's lapses and returns
    };
    void SetPeerOptions(PeerOptions options);
    // Whether the server may acknowledge keep-alives, move endpoints and send wakes: its
    // lease runs (always, while nothing is watched: a store of one).
    bool Acting() const;
    // This server's row in the servers table; 0 before the watcher first joined.
    std::int64_t ServerId() const { return serverId_.load(); }

    using Param = PgParam;

  private:
    // Runs `sql` with `params`; the result when its status is `want`, else null and
    // `error`. Outside a group, a connection found broken is opened again first.
    PgResult Run(const char* sql, const std::vector<Param>& params, ExecStatusType want,
                 std::string& error);
    bool Reconnect(std::string& error);
    void LimitIdleTransactions();
    void Changed(const std::string& id);
    void Tell(const std::string& id);
    void TellWake(const std::string& payload);
    // The watcher thread: LISTEN, then other servers' notices to the listener.
    void Watch();
    void StopWatching();

    // The fence's part of the watcher, on its connection (peer_fence.h).
    struct Fencing;
    bool MayChange(std::string& error);
    void AfterCommit(std::int64_t seq);
    // Every notice waiting on the watcher's connection: told, then acknowledged.
    bool Drain(PGconn* conn, Fencing& f, std::set<std::string>& known);
    bool FenceJoin(PGconn* conn, Fencing& f);
    // One turn of the lease: the join's hello said again until heard, the catch-up once
    // every live server heard it, the renewal when due.
    bool FenceTick(PGconn* conn, Fencing& f, std::set<std::string>& known);
    bool FenceHello(PGconn* conn, Fencing& f, PeerFence::Clock::time_point now);
    // Every registration told again, then acting from a fresh lease; std::nullopt when
    // that went through, else what the turn returns.
    std::optional<bool> FenceCatchUp(PGconn* conn, Fencing& f, std::set<std::string>& known);
    bool FenceRenew(PGconn* conn, Fencing& f);
    bool FenceNotice(PGconn* conn, Fencing& f, const PGnotify& notice);
    bool FenceSendAcks(PGconn* conn, Fencing& f);
    // Logs, once, that this server stopped acting because its lease ran out.
    void NoteLapse(Fencing& f);
    void FenceLeave(PGconn* conn);
    int FenceTimeoutMs(const Fencing& f) const;
    void Note(const std::string& line) const;

    std::string conninfo_;
    PgConnection conn_;
    std::recursive_mutex mutex_;  // held by the grouping thread from BeginGroup to EndGroup
    ChangeListener listener_;
    bool grouped_ = false;
    std::vector<std::string> groupChanges_;
    // Statements prepared on conn_ (text -> name): parsed and planned once per connection.
    std::map<std::string, std::string, std::less<>> prepared_;
    std::string seenBy_;
    std::function<void(const std::string&)> wakeNotice_;
    // The main connection's server process: notices it sent are our own, already told.
    std::atomic<int> ownBackend_{0};
    std::thread watcher_;
    UniqueFd wake_;  // an eventfd: written to stop the watcher

    PeerOptions peerOptions_;
    std::unique_ptr<PeerFence> fence_;
    std::atomic<bool> fencing_{false};  // the watcher runs: leases and acknowledgements
    std::atomic<bool> watchUp_{false};  // its connection is up and joined
    std::atomic<std::int64_t> serverId_{0};
    // Reads of a row by the watcher's listener that failed (not: found no row). The listener
    // drops a row it could not read, so a failure while it was told means joining again and
    // telling it everything once more.
    std::atomic<std::thread::id> watcherThread_{};
    std::atomic<std::uint64_t> readFailures_{0};
    std::int64_t groupSeq_ = 0;  // the group's highest change number
    std::mutex joinMutex_;
    std::condition_variable joined_;
    bool firstJoinDone_ = false;
};

}  // namespace vantoro::regserver
