// The PostgreSQL operator store's histories: the wakes with their datagrams and returns, and
// each machine's reachability changes, both pruned to their bounds.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "regserver/core/formats.h"
#include "regserver/pg/operator_store_pg.h"

namespace vantoro::regserver {

// Returns the new row's number from RETURNING, or 0 when the connection or the insert fails, with
// error filled. The machine goes as a byte parameter; the send times are joined into one text
// column by JoinTimes.
std::int64_t PgOperatorStore::AddWake(const WakeRecord& wake, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return 0;
    }
    // Numbers go as decimal text and are cast back to bigint in the SQL.
    const std::string requested = std::to_string(wake.requestedAt);
    const std::string sent = JoinTimes(wake.sent);
    // Without a return time both back_at and back_by are sent as SQL NULL, so an unanswered wake
    // stores no returner even if backBy holds text.
    const std::string backAt = wake.backAt ? std::to_string(*wake.backAt) : std::string();
    const PgResult r =
        Run("INSERT INTO wake_history (machine, requested_by, who, requested_at, result, message,"
            " sent, back_at, back_by) VALUES ($1, $2, $3, $4::bigint, $5, $6, $7, $8::bigint, $9)"
            " RETURNING number",
            {{&wake.machine, true},
             {&wake.by},
             {&wake.who},
             {&requested},
             {&wake.result},
             {&wake.message},
             {&sent},
             {wake.backAt ? &backAt : nullptr},
             {wake.backAt ? &wake.backBy : nullptr}},
            PGRES_TUPLES_OK, error);
    // Anything but exactly one returned row counts as failure and yields 0.
    if (!r || PQntuples(r.get()) != 1) {
        return 0;
    }
    return PgNumberAt(r.get(), 0, 0);
}

// Rewrites only the send times and the return of the wake with this number; the other columns stay
// as AddWake stored them. Absent when no row has that number.
OperatorStore::Change PgOperatorStore::SaveWake(const WakeRecord& wake, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return Change::Failed;
    }
    const std::string number = std::to_string(wake.number);
    const std::string sent = JoinTimes(wake.sent);
    const std::string backAt = wake.backAt ? std::to_string(*wake.backAt) : std::string();
    const PgResult r =
        Run("UPDATE wake_history SET sent = $2, back_at = $3::bigint, back_by = $4"
            " WHERE number = $1::bigint",
            {{&number},
             {&sent},
             {wake.backAt ? &backAt : nullptr},
             {wake.backAt ? &wake.backBy : nullptr}},
            PGRES_COMMAND_OK, error);
    if (!r) {
        return Change::Failed;
    }
    return PgRowsTouched(r.get()) > 0 ? Change::Done : Change::Absent;
}

// Newest first (highest number), at most limit rows; any failure gives an empty vector and its
// error is dropped.
std::vector<WakeRecord> PgOperatorStore::Wakes(const std::string& machine, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<WakeRecord> out;
    if (!Ready(error)) {
        return out;
    }
    const std::string count = std::to_string(limit);
    const PgResult r =
        Run("SELECT number, requested_by, who, requested_at, result, message, sent, back_at,"
            " back_by FROM wake_history WHERE machine = $1 ORDER BY number DESC LIMIT $2::bigint",
            {{&machine, true}, {&count}}, PGRES_TUPLES_OK, error);
    for (int row = 0; r && row < PQntuples(r.get()); ++row) {
        WakeRecord w;
        w.number = PgNumberAt(r.get(), row, 0);
        w.machine = machine;
        w.by = PQgetvalue(r.get(), row, 1);
        w.who = PQgetvalue(r.get(), row, 2);
        w.requestedAt = PgNumberAt(r.get(), row, 3);
        w.result = PQgetvalue(r.get(), row, 4);
        w.message = PQgetvalue(r.get(), row, 5);
        w.sent = SplitTimes(PQgetvalue(r.get(), row, 6));
        // A NULL back_at leaves backAt empty and backBy untouched.
        w.backAt = PgMaybeNumberAt(r.get(), row, 7);
        if (w.backAt) {
            w.backBy = PQgetvalue(r.get(), row, 8);
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Shared by PruneWakes and PruneReach: the SQL must take before as $1 and keep as $2, both bound
// as decimal text and cast in the SQL.
long PgOperatorStore::Prune(const char* sql, std::int64_t before, std::size_t keep,
                            std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error)) {
        return -1;
    }
    const std::string when = std::to_string(before);
    const std::string count = std::to_string(keep);
    const PgResult r = Run(sql, {{&when}, {&count}}, PGRES_COMMAND_OK, error);
    return r ? PgRowsTouched(r.get()) : -1;
}

// A row goes when it was requested before `before`, or when it is not among the keep newest of its
// machine. Example: keep 50 and a machine with 60 wakes: its ten lowest numbers go, whatever their
// age.
long PgOperatorStore::PruneWakes(std::int64_t before, std::size_t keep, std::string& error) {
    return Prune(
        "DELETE FROM wake_history WHERE requested_at < $1::bigint OR number IN"
        " (SELECT number FROM (SELECT number, ROW_NUMBER() OVER"
        " (PARTITION BY machine ORDER BY number DESC) AS place"
        " FROM wake_history) AS ranked WHERE place > $2::bigint)",
        before, keep, error);
}

// All changes go in one transaction: a failed insert rolls back the whole batch and returns false.
// An empty vector just opens and commits a transaction.
bool PgOperatorStore::AddReach(const std::vector<ReachRecord>& changes, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!Ready(error) || !Run("BEGIN", {}, PGRES_COMMAND_OK, error)) {
        return false;
    }
    for (const ReachRecord& change : changes) {
        const std::string at = std::to_string(change.at);
        // Each insert is conditional: nothing is written when the state equals the machine's
        // latest stored state, and the time is raised to the latest stored time so the history
        // never goes back. Example: latest at 100 "up", then a change at 90 "down" is stored at
        // 100; another "down" after it adds no row. A machine with no rows is compared against an
        // empty state.
        if (!Run("INSERT INTO reach_history (machine, at, state)"
                 " SELECT $1, greatest($2::bigint, coalesce(latest.at, $2::bigint)), $3"
                 " FROM (SELECT 1) AS one LEFT JOIN (SELECT at, state FROM reach_history"
                 " WHERE machine = $1 ORDER BY at DESC, number DESC LIMIT 1) AS latest ON true"
                 " WHERE coalesce(latest.state, '') <> $3",
                 {{&change.machine, true}, {&at}, {&change.state}}, PGRES_COMMAND_OK, error)) {
            Rollback();
            return false;
        }
    }
    return Commit(error);
}

// Returns oldest first, at most limit rows; a failed query leaves its part out, its error dropped.
std::vector<ReachRecord> PgOperatorStore::Reach(const std::string& machine, std::int64_t since,
                                                std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::string error;
    std::vector<ReachRecord> out;
    if (!Ready(error)) {
        return out;
    }
    const std::string from = std::to_string(since);
    const std::string count = std::to_string(limit);
    const std::string one = "1";
    // The newest from `since` on, then (room left) the latest before: the state it starts in.
    for (const auto& [sql, rows] :
         {std::pair{"SELECT at, state FROM reach_history WHERE machine = $1 AND at >= $2::bigint"
                    " ORDER BY at DESC, number DESC LIMIT $3::bigint",
                    &count},
          std::pair{"SELECT at, state FROM reach_history WHERE machine = $1 AND at < $2::bigint"
                    " ORDER BY at DESC, number DESC LIMIT $3::bigint",
                    &one}}) {
        // With limit 0 neither query runs; when the first query already filled limit, the earlier
        // state is not fetched.
        if (out.size() >= limit) {
            break;
        }
        const PgResult r = Run(sql, {{&machine, true}, {&from}, {rows}}, PGRES_TUPLES_OK, error);
        for (int row = 0; r && row < PQntuples(r.get()); ++row) {
            out.push_back({machine, PgNumberAt(r.get(), row, 0), PQgetvalue(r.get(), row, 1)});
        }
    }
    // Both queries yield newest first, so reversing puts the starting state before the changes
    // since. Example: limit 3, rows at 50 and 40 from since on and one at 30 before: out is 50,
    // 40, 30, returned as 30, 40, 50.
    std::reverse(out.begin(), out.end());
    return out;
}

// Ranks each machine's rows newest first; a row goes when beyond keep, or when older than before
// unless it is the machine's newest, which stays as its current state unless that state is "gone".
// Example: before 1000 and a newest row at 900 "up": older rows go, the one at 900 stays.
long PgOperatorStore::PruneReach(std::int64_t before, std::size_t keep, std::string& error) {
    return Prune(
        "DELETE FROM reach_history WHERE number IN (SELECT number FROM"
        " (SELECT number, at, state, ROW_NUMBER() OVER (PARTITION BY machine"
        " ORDER BY at DESC, number DESC) AS place FROM reach_history) AS ranked"
        " WHERE place > $2::bigint OR (at < $1::bigint AND (place > 1 OR state = 'gone')))",
        before, keep, error);
}

}  // namespace vantoro::regserver
