/*
 * Routes wakes for registered machines among servers that share one PostgreSQL database, so that
 * the server whose keep-alive record for a machine is newest sends the wake. Wake merges this
 * server's own status with the shared registrations row through MergeSeen, then either sends here
 * or has Route insert a wake_requests row and notify 'ask number target' on the vantoro_wakes
 * channel. Payloads handed to Notice either queue an ask for the single worker thread, which runs
 * Serve to claim, send, store and notify 'done number asker', or mark an answer that WaitDone is
 * watching for. All SQL passes through Run on one shared connection, and the destructor calls Stop
 * to join the worker.
 */
#include "regserver/pg/wake_routing.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "regserver/core/formats.h"
#include "regserver/pg/pg_connection.h"

namespace vantoro::regserver {
namespace {

namespace asio = boost::asio;

// The database's clock in milliseconds: expiry is judged on one clock for every server.
constexpr const char* kNowMs = "(extract(epoch from clock_timestamp()) * 1000)::bigint";
// A row nobody cleared (its asker stopped) goes after this.
constexpr const char* kKeepMs = "60000";

// A NULL cell comes back as an empty string, so callers cannot tell NULL from empty text.
std::string Text(const PGresult* r, int row, int column) {
    return PQgetisnull(r, row, column) ? std::string() : std::string(PQgetvalue(r, row, column));
}

std::optional<UdpEndpoint> EndpointOf(const std::string& address,
                                      std::optional<std::int64_t> port) {
    boost::system::error_code ec;
    const auto parsed = asio::ip::make_address(address, ec);
    // An unparsable address, an absent port, or a port outside 1..65535 (for example 0 or 70000)
    // gives no endpoint, and MergeSeen then ignores the row.
    if (ec || !port || *port <= 0 || *port > 65535) {
        return std::nullopt;
    }
    return UdpEndpoint(parsed, static_cast<std::uint16_t>(*port));
}

// Whole seconds print in seconds and anything else in milliseconds: 5000 gives "5 s" and 1500
// gives "1500 ms".
std::string Millis(std::chrono::milliseconds ms) {
    return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                  : std::to_string(ms.count()) + " ms";
}

// The rendezvous's own words for a machine out of reach, for one found so from the store.
WakeOutcome Unreachable(const std::string& id, const MachineStatus& m, std::int64_t now) {
    const std::string shown = ShownId(id);
    if (!m.lastKeepAlive || !m.endpoint) {
        return {WakeOutcome::Result::NotReachable, std::nullopt, std::nullopt,
                shown + " has sent no valid keep-alive since it registered; it cannot be reached"};
    }
    // Both values are in the seconds Now() returns: with now 1000 and a last keep-alive at 940,
    // the message says "for 60 s".
    const std::int64_t silent = now - *m.lastKeepAlive;
    return {WakeOutcome::Result::NotReachable, std::nullopt, silent,
            shown + " has sent no valid keep-alive for " + std::to_string(silent) +
                " s; it cannot be reached"};
}

// One text or byte parameter; null when absent.
struct Param {
    std::optional<std::string> value;
    // Set only for the machine id, which is passed as bytes rather than text.
    bool bytes = false;
};

}  // namespace

// Returns the name of the server holding the freshest endpoint, or empty if none. A row counts
// only with both lastSeen and an endpoint. Example: the local status was heard here at 100, and
// the row says 120 by "B"; the endpoint and time come from the row, heardHere becomes false, and
// "B" is returned.
std::string MergeSeen(MachineStatus& status, const std::optional<SeenRow>& row,
                      const std::string& self, std::int64_t now, std::chrono::seconds window) {
    std::string holder = status.heardHere ? self : std::string();
    if (row && row->lastSeen && row->endpoint) {
        const bool newer = !status.lastKeepAlive || *row->lastSeen > *status.lastKeepAlive;
        const bool same = status.lastKeepAlive && *row->lastSeen == *status.lastKeepAlive;
        if (newer) {
            status.endpoint = row->endpoint;
            status.lastKeepAlive = row->lastSeen;
            status.heardHere = row->seenBy == self;
            holder = row->seenBy;
        } else if (same && !status.heardHere) {
            // What this server holds was read from that row.
            holder = row->seenBy;
        }
    }
    // Reachable means the newest keep-alive is strictly younger than the window: with a window of
    // 90, now 200 and last 120, the age of 80 qualifies, but an age of 90 would not.
    status.reachable =
        status.endpoint && status.lastKeepAlive && now - *status.lastKeepAlive < window.count();
    return holder;
}

// The name is 16 lowercase hex digits from 8 random bytes, then "@" and the UDP endpoint text.
std::string MakeServerName(const UdpEndpoint& udp) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char random[8] = {};
    if (RAND_bytes(random, sizeof random) != 1) {
        // Only a restarted server could repeat this; its predecessor is gone by then.
        const auto seed = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < sizeof random; ++i) {
            // Byte i takes bits 8i..8i+7 of the clock count, so the low-order bytes come first.
            random[i] = static_cast<unsigned char>(seed >> (8 * i));
        }
    }
    std::string name;
    for (const unsigned char byte : random) {
        // High nibble first, so each byte becomes two characters.
        name += kHex[byte >> 4];
        name += kHex[byte & 0xF];
    }
    return name + "@" + EndpointText(udp);
}

// connMutex guards conn, which Run may replace; queueMutex guards queue and stopping; doneMutex
// guards done.
struct WakeRouter::Impl {
    Impl(std::string info, PgConnection connection, std::string self, WakeRouterPorts p)
        : conninfo(std::move(info)),
          conn(std::move(connection)),
          name(std::move(self)),
          ports(std::move(p)) {}

    const std::string conninfo;
    std::mutex connMutex;
    PgConnection conn;
    const std::string name;
    const WakeRouterPorts ports;

    // Requests other servers addressed to this one, served in turn by `worker`.
    std::mutex queueMutex;
    std::condition_variable queueWake;
    std::deque<long long> queue;
    bool stopping = false;
    std::thread worker;

    // Requests of ours another server has answered, until the asker collects them.
    std::mutex doneMutex;
    std::condition_variable doneWake;
    std::set<long long> done;

    // Seconds, taken from the injected wallClock when one is given, otherwise from time().
    std::int64_t Now() const {
        return ports.wallClock ? ports.wallClock() : static_cast<std::int64_t>(std::time(nullptr));
    }

    void Note(const std::string& line) const {
        if (ports.log) {
            ports.log(line);
        }
    }

    PgResult Run(const std::string& sql, const std::vector<Param>& params, ExecStatusType want,
                 std::string& error) {
        // Held across both the reconnect and the query, so the worker and the threads calling Wake
        // never use the connection at the same time.
        const std::lock_guard lock(connMutex);
        if (!StillConnected(conn.get())) {
            PgConnection fresh =
                OpenPgConnection(conninfo, "vantoro-regserver-wakes", false, error);
            if (!fresh) {
                return nullptr;
            }
            conn = std::move(fresh);
        }
        const PgParamArrays arrays(params);
        PgResult r(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                                arrays.values.data(), arrays.lengths.data(), arrays.formats.data(),
                                0));
        // Any status other than `want` counts as a failure; error takes the connection's message
        // and the caller gets null.
        if (!r || PQresultStatus(r.get()) != want) {
            error = PgError(conn.get());
            return nullptr;
        }
        return r;
    }

    std::optional<SeenRow> ReadSeen(const std::string& id) {
        std::string error;
        PgResult r =
            Run("SELECT endpoint_address, endpoint_port, last_seen, seen_by FROM registrations"
                " WHERE id = $1",
                {{id, true}}, PGRES_TUPLES_OK, error);
        // A query error and a missing row look the same here: MergeSeen then works from the local
        // status alone.
        if (!r || PQntuples(r.get()) != 1) {
            return std::nullopt;
        }
        return SeenRow{EndpointOf(Text(r.get(), 0, 0), PgMaybeNumberAt(r.get(), 0, 1)),
                       PgMaybeNumberAt(r.get(), 0, 2), Text(r.get(), 0, 3)};
    }

    bool WaitDone(long long number, std::chrono::milliseconds limit) {
        std::unique_lock lock(doneMutex);
        const bool answered =
            doneWake.wait_for(lock, limit, [&] { return done.count(number) > 0; });
        // Erased whether it arrived or not, so done keeps only answers nobody is waiting on.
        done.erase(number);
        return answered;
    }

    // The asker's side of a hand-off. It inserts the request with an expiry of the database's now
    // plus answerWithin, waits for a 'done' notice, and then deletes the row to read its outcome,
    // so the row is removed on every path after a successful insert.
    WakeOutcome Route(const std::string& id, const std::string& by, const std::string& who,
                      const std::string& target) {
        const std::string shown = ShownId(id);
        const std::string within = std::to_string(ports.answerWithin.count());
        std::string error;
        // Rows a stopped asker left behind go with each new one.
        PgResult asked =
            Run(std::string("WITH old AS (DELETE FROM wake_requests WHERE expires_at < ") + kNowMs +
                    " - " + kKeepMs +
                    "), asked AS (INSERT INTO wake_requests (machine, target, asker, requested_by,"
                    " who, expires_at, state) VALUES ($1, $2, $3, $4, $5, " +
                    kNowMs +
                    " + $6::bigint, 'asked') RETURNING number, target) SELECT number,"
                    " pg_notify('vantoro_wakes', 'ask ' || number || ' ' || target) FROM asked",
                {{id, true}, {target}, {name}, {by}, {who}, {within}}, PGRES_TUPLES_OK, error);
        if (!asked || PQntuples(asked.get()) != 1) {
            const WakeOutcome failed{WakeOutcome::Result::SendFailed, std::nullopt, std::nullopt,
                                     "the wake for " + shown + " could not be passed to server " +
                                         target + " (" + error + ")"};
            // Failures are recorded through the same record hook as local sends, with a sender
            // that simply returns the prepared outcome.
            return ports.record(id, by, who, [&](const std::string&) { return failed; });
        }
        const long long number = *PgMaybeNumberAt(asked.get(), 0, 0);
        const std::string key = std::to_string(number);
        if (!WaitDone(number, ports.answerWithin)) {
            // Not taken yet: it never will be, so nothing goes out late.
            PgResult dropped =
                Run("DELETE FROM wake_requests WHERE number = $1::bigint AND state = 'asked'"
                    " RETURNING number",
                    {{key}}, PGRES_TUPLES_OK, error);
            // If the DELETE fails or removes the row, the request was never taken, and "no wake
            // sent" holds. Zero rows means the target already marked it 'taken', so the code waits
            // one more answerWithin.
            if (!dropped || PQntuples(dropped.get()) == 1) {
                const WakeOutcome failed{WakeOutcome::Result::SendFailed, std::nullopt,
                                         std::nullopt,
                                         "server " + target + ", which holds " + shown +
                                             "'s endpoint, did not take the wake within " +
                                             Millis(ports.answerWithin) + "; no wake sent"};
                return ports.record(id, by, who, [&](const std::string&) { return failed; });
            }
            // Taken: its outcome is on the way.
            WaitDone(number, ports.answerWithin);
        }
        // Deleting the row also collects the outcome. If the state is not 'done', both waits
        // (answerWithin twice) have passed, and this message is returned but not recorded here.
        PgResult row =
            Run("DELETE FROM wake_requests WHERE number = $1::bigint RETURNING state, result,"
                " message, endpoint_address, endpoint_port, seconds_silent",
                {{key}}, PGRES_TUPLES_OK, error);
        if (!row || PQntuples(row.get()) != 1 || Text(row.get(), 0, 0) != "done") {
            // The other server keeps it in the history once it is done.
            return {WakeOutcome::Result::SendFailed, std::nullopt, std::nullopt,
                    "server " + target + " took the wake for " + shown +
                        " but did not say how it went within " + Millis(ports.answerWithin * 2)};
        }
        // Columns: 0 state, 1 result word, 2 message, 3 and 4 endpoint, 5 seconds silent.
        return {WakeResultOf(Text(row.get(), 0, 1)),
                EndpointOf(Text(row.get(), 0, 3), PgMaybeNumberAt(row.get(), 0, 4)),
                PgMaybeNumberAt(row.get(), 0, 5), Text(row.get(), 0, 2)};
    }

    // Another server's request: taken only while it stands (unexpired, not given up),
    // sent from here, and answered.
    void Serve(long long number) {
        const std::string key = std::to_string(number);
        std::string error;
        // Only the named target can claim, only once (while 'asked'), and only before expiry on
        // the database clock. An asker's delete or a timed-out request therefore never leads to a
        // late send.
        PgResult taken =
            Run(std::string("UPDATE wake_requests SET state = 'taken' WHERE number = $1::bigint AND"
                            " target = $2 AND state = 'asked' AND expires_at > ") +
                    kNowMs + " RETURNING machine, requested_by, who",
                {{key}, {name}}, PGRES_TUPLES_OK, error);
        // A query error is logged, while zero rows are silently skipped below.
        if (!taken) {
            Note("wake request " + key + ": cannot take it: " + error);
            return;
        }
        if (PQntuples(taken.get()) != 1) {
            return;  // expired or given up: too late to send
        }
        const std::string id = PgByteaAt(taken.get(), 0, 0);
        const WakeOutcome outcome =
            ports.record(id, Text(taken.get(), 0, 1), Text(taken.get(), 0, 2), ports.sendHere);
        // Absent parts become NULL parameters, so the stored row keeps the outcome's gaps.
        const std::optional<std::string> address =
            outcome.to ? std::optional(outcome.to->address().to_string()) : std::nullopt;
        const std::optional<std::string> port =
            outcome.to ? std::optional(std::to_string(outcome.to->port())) : std::nullopt;
        const std::optional<std::string> silent =
            outcome.secondsSilent ? std::optional(std::to_string(*outcome.secondsSilent))
                                  : std::nullopt;
        // The notice names the asker, so only that server's Notice accepts it and wakes its
        // WaitDone.
        PgResult answered = Run(
            "UPDATE wake_requests SET state = 'done', result = $2, message = $3,"
            " endpoint_address = $4, endpoint_port = $5::integer, seconds_silent = $6::bigint"
            " WHERE number = $1::bigint RETURNING pg_notify('vantoro_wakes', 'done ' || number ||"
            " ' ' || asker)",
            {{key},
             {WakeResultWord(outcome.result)},
             {outcome.message},
             {address},
             {port},
             {silent}},
            PGRES_TUPLES_OK, error);
        if (!answered) {
            Note("wake request " + key + ": cannot answer it: " + error);
        }
    }

    void WorkerLoop() {
        std::unique_lock lock(queueMutex);
        for (;;) {
            // stopping is checked before the queue, so requests still queued when Stop is called
            // are dropped.
            queueWake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) {
                return;
            }
            const long long number = queue.front();
            queue.pop_front();
            // Unlocked while serving so Notice can keep queueing during slow database work.
            lock.unlock();
            Serve(number);
            lock.lock();
        }
    }
};

WakeRouter::WakeRouter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    Impl& im = *impl_;
    // The thread holds a reference to Impl, which impl_ owns at a fixed address until the
    // destructor has joined the thread.
    im.worker = std::thread([&im] { im.WorkerLoop(); });
}

WakeRouter::~WakeRouter() {
    Stop();
}

std::unique_ptr<WakeRouter> WakeRouter::Open(const std::string& conninfo, std::string name,
                                             WakeRouterPorts ports, std::string& error) {
    PgConnection conn = OpenPgConnection(conninfo, "vantoro-regserver-wakes", false, error);
    if (!conn) {
        return nullptr;
    }
    return std::make_unique<WakeRouter>(
        std::make_unique<Impl>(conninfo, std::move(conn), std::move(name), std::move(ports)));
}

const std::string& WakeRouter::Name() const {
    return impl_->name;
}

// Safe to call twice: after the join, joinable() is false and the second call only sets the flag
// again.
void WakeRouter::Stop() {
    Impl& im = *impl_;
    {
        const std::lock_guard lock(im.queueMutex);
        im.stopping = true;
    }
    im.queueWake.notify_all();
    if (im.worker.joinable()) {
        im.worker.join();
    }
}

void WakeRouter::Notice(const std::string& payload) {
    Impl& im = *impl_;
    std::istringstream in(payload);
    std::string verb;
    long long number = 0;
    std::string server;
    // The payload is "verb number server"; anything unparsable or addressed to another server is
    // ignored.
    if (!(in >> verb >> number >> server) || server != im.name) {
        return;
    }
    if (verb == "ask") {
        {
            const std::lock_guard lock(im.queueMutex);
            im.queue.push_back(number);
        }
        im.queueWake.notify_one();
    } else if (verb == "done") {
        {
            const std::lock_guard lock(im.doneMutex);
            // Answers nobody collected (their asker gave up) must not pile up.
            if (im.done.size() > 1000) {
                im.done.clear();
            }
            im.done.insert(number);
        }
        // notify_all because several Route calls may be waiting on different numbers.
        im.doneWake.notify_all();
    }
}

// page and rows must both be sorted by ascending id: one forward pass pairs them, and an unmatched
// page entry merges with no row.
void WakeRouter::MergeStored(std::vector<MachineStatus>& page,
                             const std::vector<StoredRegistration>& rows) const {
    const Impl& im = *impl_;
    const std::int64_t now = im.Now();
    auto row = rows.begin();
    for (MachineStatus& m : page) {
        while (row != rows.end() && row->id < m.id) {
            ++row;
        }
        std::optional<SeenRow> seen;
        // A stored row without lastSeen contributes nothing. One without an endpoint reaches
        // EndpointOf with an empty address, gets no endpoint, and is then ignored by MergeSeen.
        if (row != rows.end() && row->id == m.id && row->lastSeen) {
            seen =
                SeenRow{EndpointOf(row->endpoint ? row->endpoint->address : std::string(),
                                   row->endpoint ? std::optional<std::int64_t>(row->endpoint->port)
                                                 : std::nullopt),
                        row->lastSeen, row->seenBy};
        }
        MergeSeen(m, seen, im.name, now, im.ports.reachableWindow);
    }
}

WakeOutcome WakeRouter::Wake(const std::string& id, const std::string& by, const std::string& who) {
    Impl& im = *impl_;
    std::optional<MachineStatus> mine = im.ports.status(id);
    if (!mine) {
        return im.ports.record(id, by, who, im.ports.sendHere);  // says it is not registered
    }
    const std::int64_t now = im.Now();
    const std::string holder =
        MergeSeen(*mine, im.ReadSeen(id), im.name, now, im.ports.reachableWindow);
    // An empty holder means no server has an endpoint on record, so the local send produces the
    // outcome from this server's own state.
    if (holder.empty() || holder == im.name) {
        return im.ports.record(id, by, who, im.ports.sendHere);
    }
    // Judged from the merged, cross-server record: a machine another server last heard from too
    // long ago is reported unreachable without asking that server.
    if (!mine->reachable) {
        const WakeOutcome out = Unreachable(id, *mine, now);
        return im.ports.record(id, by, who, [&](const std::string&) { return out; });
    }
    return im.Route(id, by, who, holder);
}

}  // namespace vantoro::regserver
