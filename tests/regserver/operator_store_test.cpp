// Every store behind OperatorStore keeps the same promises: SQLite (in the server's own
// file), PostgreSQL (shared by several servers) and the memory store the API tests use.
// Then what belongs to one engine: older SQLite files, and servers sharing one database.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/unique_resource.h"
#include "regserver/api/tokens.h"
#include "regserver/pg/operator_store_pg.h"
#include "regserver/store/operator_store_sqlite.h"
#include "regserver/store/registration_store.h"
#include "regserver/store/schema.h"
#include "tests/regserver/memory_operator_store.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver::test {
namespace {

// The three backends the parameterised suite runs against.
enum class Engine { Sqlite, Memory, Postgres };

// Names each instantiation so that test names end in the engine. Any value not listed falls to
// Postgres.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
    switch (info.param) {
        case Engine::Sqlite:
            return "Sqlite";
        case Engine::Memory:
            return "Memory";
        default:
            return "Postgres";
    }
}

// Makes a fresh, empty database on the shared test server for each call, so tests never see each
// other's rows. On failure it records a non-fatal failure and returns an empty conninfo, which
// callers assert against.
std::string NewPgDatabase() {
    std::string error;
    vantoro::test::PgTestServer* server = vantoro::test::PgTestServer::Shared(error);
    if (server == nullptr) {
        ADD_FAILURE() << "no PostgreSQL for the tests: " << error;
        return {};
    }
    std::string conninfo = server->NewDatabase(error);
    EXPECT_FALSE(conninfo.empty()) << error;
    return conninfo;
}

// Runs SQL on the file at path, creating the file if needed. Returns false if the open or any
// statement fails.
bool SqliteExec(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(path.c_str(), &raw);
    // Wrapped before the result is checked, so the handle is closed after a failed open too.
    UniquePtrWith<sqlite3, sqlite3_close> db(raw);
    if (opened != SQLITE_OK) {
        return false;
    }
    // Waits up to 2 seconds for a lock held by another connection rather than failing at once.
    sqlite3_busy_timeout(db.get(), 2000);
    // sqlite3_exec runs several semicolon-separated statements in turn and stops at the first
    // error.
    return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The operator store's contract, the same on every engine.
class OperatorStoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    // Each test gets a new directory and, on Postgres, a new database, so the store opened here
    // starts empty.
    void SetUp() override {
        dir_ = vantoro::test::MakeTempDir("operator-store");
        if (GetParam() == Engine::Postgres) {
            conninfo_ = NewPgDatabase();
            ASSERT_FALSE(conninfo_.empty());
        }
        store_ = Open();
    }
    // Opens the engine's store on the same file or database each time, so a test can drop store_
    // and reopen it to check persistence. For Memory it gives a new, empty store, which is why
    // tests skip the reopen there. A failed open gives null, which tests assert against.
    std::unique_ptr<OperatorStore> Open() {
        std::string error;
        switch (GetParam()) {
            case Engine::Memory:
                return std::make_unique<MemoryOperatorStore>();
            case Engine::Sqlite: {
                auto opened = SqliteOperatorStore::Open(dir_ + "/ops.db", error);
                EXPECT_TRUE(opened) << error;
                return opened ? std::make_unique<SqliteOperatorStore>(std::move(*opened)) : nullptr;
            }
            default: {
                auto opened = PgOperatorStore::Open(conninfo_, error);
                EXPECT_TRUE(opened) << error;
                return opened;
            }
        }
    }
    // Holds the SQLite file; conninfo_ is set only on Postgres.
    std::string dir_;
    std::string conninfo_;
    std::unique_ptr<OperatorStore> store_;
};

TEST_P(OperatorStoreTest, TokensAreKeptChangedAndRemovedByName) {
    ASSERT_NE(store_, nullptr);
    std::string error;
    StoredToken b;
    b.name = "b";
    b.hash.fill(0xbb);
    b.readOnly = true;
    // Includes a machine with an embedded NUL byte and a repeated one: the store must keep bytes
    // whole and drop the duplicate.
    b.machines = {std::string("z\0y", 3), "a b", "a b"};
    b.createdAt = 1000;
    StoredToken a;
    a.name = "a";
    a.hash.fill(0xaa);
    a.createdAt = 2000;
    EXPECT_EQ(store_->AddToken(b, error), OperatorStore::Change::Done) << error;
    EXPECT_EQ(store_->AddToken(a, error), OperatorStore::Change::Done) << error;
    StoredToken again = a;
    again.hash.fill(0xcc);
    // Same name with a different hash is refused, and the first hash stays, as the read-back
    // checks.
    EXPECT_EQ(store_->AddToken(again, error), OperatorStore::Change::Exists);
    EXPECT_EQ(store_->SaveTokenUse("b", 3000, error), OperatorStore::Change::Done) << error;
    EXPECT_EQ(store_->SaveTokenUse("nobody", 3000, error), OperatorStore::Change::Absent);

    std::optional<std::vector<StoredToken>> read = store_->Tokens(error);
    ASSERT_TRUE(read) << error;
    std::vector<StoredToken> tokens = std::move(*read);
    // Two tokens, in name order even though b was added first.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].name, "a");
    EXPECT_EQ(tokens[0].hash, a.hash);
    EXPECT_FALSE(tokens[0].readOnly);
    EXPECT_TRUE(tokens[0].machines.empty());
    EXPECT_EQ(tokens[0].createdAt, 2000);
    // A token never used has no last-use time.
    EXPECT_EQ(tokens[0].lastUsed, std::nullopt);
    EXPECT_EQ(tokens[1].name, "b");
    EXPECT_EQ(tokens[1].hash, b.hash);
    EXPECT_TRUE(tokens[1].readOnly);
    // Deduplicated and in byte order, with the NUL kept inside its string.
    EXPECT_EQ(tokens[1].machines, (std::vector<std::string>{"a b", std::string("z\0y", 3)}));
    EXPECT_EQ(tokens[1].lastUsed, 3000);

    EXPECT_EQ(store_->RemoveToken("b", error), OperatorStore::Change::Done) << error;
    // The second removal finds nothing.
    EXPECT_EQ(store_->RemoveToken("b", error), OperatorStore::Change::Absent);
    // A new token of a removed one's name starts with no machines of the old one.
    StoredToken reborn = b;
    reborn.machines.clear();
    EXPECT_EQ(store_->AddToken(reborn, error), OperatorStore::Change::Done) << error;
    // The memory store would come back empty from Open, so only the file and database engines are
    // reopened.
    if (GetParam() != Engine::Memory) {
        store_.reset();
        store_ = Open();  // what is kept survives a restart
        ASSERT_NE(store_, nullptr);
    }
    read = store_->Tokens(error);
    ASSERT_TRUE(read) << error;
    tokens = std::move(*read);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].name, "b");
    // The old machine list did not come back with the reborn name.
    EXPECT_TRUE(tokens[1].machines.empty());
    EXPECT_EQ(tokens[0].hash, a.hash);
}

TEST_P(OperatorStoreTest, WakesAreKeptUpdatedAndPrunedByAgeAndCount) {
    ASSERT_NE(store_, nullptr);
    std::string error;
    // Machine "a" gets wakes at 100..104, machine "b\0" (a byte no text has) one at 50.
    std::vector<std::int64_t> numbers;
    // Wakes for a at times 100 to 104, each with three send times offset from its request time.
    for (std::int64_t at = 100; at < 105; ++at) {
        WakeRecord w;
        w.machine = "a";
        w.by = "token";
        w.who = "t" + std::to_string(at);
        w.requestedAt = at;
        w.result = "sent";
        w.message = "wake for a sent";
        w.sent = {at, at + 1000, at + 2000};
        numbers.push_back(store_->AddWake(w, error));
        // A number of 0 is taken as failure, with error giving the reason.
        ASSERT_NE(numbers.back(), 0) << error;
    }
    WakeRecord b;
    b.machine = std::string("b\0", 2);
    b.by = "operator";
    b.who = "admin";
    b.requestedAt = 50;
    b.result = "unreachable";
    b.message = "b cannot be reached";
    ASSERT_NE(store_->AddWake(b, error), 0) << error;

    WakeRecord update;
    update.number = numbers[1];
    // The update replaces sent whole, two times for three, and sets the return fields.
    update.sent = {7, 8};
    update.backAt = 9000;
    update.backBy = "withdrawal";
    EXPECT_EQ(store_->SaveWake(update, error), OperatorStore::Change::Done) << error;
    // A number no AddWake here has issued.
    update.number = 999999;
    EXPECT_EQ(store_->SaveWake(update, error), OperatorStore::Change::Absent);

    auto wakes = store_->Wakes("a", 10);
    ASSERT_EQ(wakes.size(), 5u);
    EXPECT_EQ(wakes[0].who, "t104");  // newest first
    EXPECT_EQ(wakes[4].who, "t100");
    // The untouched record keeps its three send times.
    EXPECT_EQ(wakes[4].sent, (std::vector<std::int64_t>{100, 1100, 2100}));
    EXPECT_EQ(wakes[3].sent, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(wakes[3].backAt, 9000);
    EXPECT_EQ(wakes[3].backBy, "withdrawal");
    // Fields the update did not carry keep their first values.
    EXPECT_EQ(wakes[3].by, "token");
    EXPECT_EQ(wakes[3].result, "sent");
    EXPECT_EQ(wakes[4].backAt, std::nullopt);
    // The limit caps how many of the newest are taken.
    EXPECT_EQ(store_->Wakes("a", 2).size(), 2u);
    const auto other = store_->Wakes(std::string("b\0", 2), 10);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].message, "b cannot be reached");
    EXPECT_TRUE(other[0].sent.empty());
    // The NUL byte is part of the machine key, so plain b matches nothing.
    EXPECT_TRUE(store_->Wakes("b", 10).empty());

    // Older than 101 goes (a's 100, b's 50), then all but a's newest 3 (101).
    EXPECT_EQ(store_->PruneWakes(101, 3, error), 3) << error;
    wakes = store_->Wakes("a", 10);
    ASSERT_EQ(wakes.size(), 3u);
    // The oldest left is 102: 100 went by age and 101 by count.
    EXPECT_EQ(wakes[2].who, "t102");
    EXPECT_TRUE(store_->Wakes(std::string("b\0", 2), 10).empty());
    // Nothing is older than 0 and no machine has more than 100, so nothing goes.
    EXPECT_EQ(store_->PruneWakes(0, 100, error), 0) << error;
}

TEST_P(OperatorStoreTest, ReachabilityKeepsOnlyChangesInOrderAndPrunesToTheBounds) {
    ASSERT_NE(store_, nullptr);
    std::string error;
    // A machine name with a NUL and markup characters, which every engine must keep byte for byte.
    const std::string odd("o\0<&\"", 5);
    // A repeat of the latest state keeps nothing, within one call or across calls; a change
    // told late (timed before the latest kept one) is kept at that one's time.
    ASSERT_TRUE(store_->AddReach({{"a", 100, "silent"},
                                  {"a", 200, "reachable"},
                                  {"a", 250, "reachable"},
                                  {odd, 150, "reachable"},
                                  {"a", 300, "silent"}},
                                 error))
        << error;
    // Silent at 310 repeats the latest state and is dropped. Reachable at 290 comes after silent
    // at 300 and is kept at 300.
    ASSERT_TRUE(store_->AddReach({{"a", 310, "silent"}, {"a", 290, "reachable"}}, error)) << error;
    ASSERT_TRUE(store_->AddReach({{"a", 400, "gone"}}, error)) << error;
    if (GetParam() != Engine::Memory) {
        store_.reset();
        store_ = Open();  // what is kept survives a restart
        ASSERT_NE(store_, nullptr);
    }
    using R = std::vector<ReachRecord>;
    // Everything kept for a, oldest first; 250 and 310 are absent because they were repeats.
    EXPECT_EQ(store_->Reach("a", 0, 100), (R{{"a", 100, "silent"},
                                             {"a", 200, "reachable"},
                                             {"a", 300, "silent"},
                                             {"a", 300, "reachable"},
                                             {"a", 400, "gone"}}));
    // From a time on: led by the state it started in.
    EXPECT_EQ(store_->Reach("a", 250, 100), (R{{"a", 200, "reachable"},
                                               {"a", 300, "silent"},
                                               {"a", 300, "reachable"},
                                               {"a", 400, "gone"}}));
    // At most `limit`, the newest: no lead then.
    EXPECT_EQ(store_->Reach("a", 250, 2), (R{{"a", 300, "reachable"}, {"a", 400, "gone"}}));
    EXPECT_EQ(store_->Reach(odd, 0, 100), (R{{odd, 150, "reachable"}}));
    // The prefix o does not match the odd name.
    EXPECT_TRUE(store_->Reach("o", 0, 100).empty());

    // Inputs for the prune below: b with one change, and c ending gone.
    ASSERT_TRUE(
        store_->AddReach({{"b", 50, "reachable"}, {"c", 60, "silent"}, {"c", 70, "gone"}}, error))
        << error;
    // Before 350: each machine keeps its latest (what it is in now) unless that is gone.
    // a keeps its gone (400, not before 350); b its one change; c nothing.
    EXPECT_EQ(store_->PruneReach(350, 100, error), 4 + 2) << error;
    EXPECT_EQ(store_->Reach("a", 0, 100), (R{{"a", 400, "gone"}}));
    EXPECT_EQ(store_->Reach("b", 0, 100), (R{{"b", 50, "reachable"}}));
    EXPECT_TRUE(store_->Reach("c", 0, 100).empty());
    // The count per machine: the newest stay.
    ASSERT_TRUE(store_->AddReach({{"b", 500, "silent"}, {"b", 600, "reachable"}}, error)) << error;
    // b now has 50, 500 and 600. Keeping 2 per machine drops only 50, because a and the odd
    // machine have one record each.
    EXPECT_EQ(store_->PruneReach(0, 2, error), 1) << error;
    EXPECT_EQ(store_->Reach("b", 0, 100), (R{{"b", 500, "silent"}, {"b", 600, "reachable"}}));
    // Already within bounds, so a second prune removes nothing.
    EXPECT_EQ(store_->PruneReach(0, 2, error), 0) << error;
}

TEST_P(OperatorStoreTest, AuditEntriesAreKeptNewestFirstAndPrunedByAge) {
    ASSERT_NE(store_, nullptr);
    std::string error;
    // Numbers are left at 0; the store assigns them.
    const std::vector<AuditEntry> entries = {
        {0, 100, "operator admin", "login", "from 127.0.0.1"},
        {0, 200, "token home", "wake", "wake for pc-1 sent"},
        {0, 300, "command line", "token revoked", "home"},
    };
    for (const AuditEntry& e : entries) {
        EXPECT_TRUE(store_->AddAudit(e, error)) << error;
    }
    auto kept = store_->Audit(10);
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Read back newest first, so the i-th entry read is the (2-i)-th written.
        const AuditEntry& want = entries[2 - i];
        EXPECT_EQ(kept[i].at, want.at);
        EXPECT_EQ(kept[i].actor, want.actor);
        EXPECT_EQ(kept[i].action, want.action);
        EXPECT_EQ(kept[i].detail, want.detail);
    }
    // Newer entries carry larger numbers.
    EXPECT_GT(kept[0].number, kept[1].number);
    ASSERT_EQ(store_->Audit(1).size(), 1u);
    EXPECT_EQ(store_->Audit(1)[0].action, "token revoked");
    // Only the entry at 100 is strictly older than 200.
    EXPECT_EQ(store_->PruneAudit(200, error), 1) << error;
    kept = store_->Audit(10);
    ASSERT_EQ(kept.size(), 2u);
    // The oldest left is the one at exactly 200.
    EXPECT_EQ(kept[1].action, "wake");
}

TEST_P(OperatorStoreTest, SchedulesAreKeptByNumberAndRememberHowFarTheyRan) {
    ASSERT_NE(store_, nullptr);
    std::string error;
    // The last field of each is its handled-until mark; the second's 250 is the mark the claims
    // below start from.
    const std::vector<StoredSchedule> made = {
        {0, std::string("pc\0a", 4), 0x1f, 450, "Europe/Berlin", 100, 100},
        {0, "pc-b", 0x60, 1439, "Asia/Kolkata", 200, 250},
    };
    std::vector<std::int64_t> numbers;
    for (const StoredSchedule& s : made) {
        numbers.push_back(store_->AddSchedule(s, error));
        ASSERT_NE(numbers.back(), 0) << error;
    }
    // Numbers grow in the order schedules are added.
    EXPECT_LT(numbers[0], numbers[1]);
    // Saved without a check, so any mark may be written.
    EXPECT_EQ(store_->SaveScheduleHandled(numbers[0], 9000, error), OperatorStore::Change::Done)
        << error;
    // No schedule has that number.
    EXPECT_EQ(store_->SaveScheduleHandled(numbers[1] + 100, 9000, error),
              OperatorStore::Change::Absent);
    // Two servers that read the same mark race for one run: only the first claim holds.
    EXPECT_EQ(store_->ClaimScheduleRun(numbers[1], 250, 400, error), OperatorStore::Change::Done)
        << error;
    // The mark is 400 now, so a claim from 250 loses.
    EXPECT_EQ(store_->ClaimScheduleRun(numbers[1], 250, 401, error), OperatorStore::Change::Absent);
    EXPECT_EQ(store_->ClaimScheduleRun(numbers[1] + 100, 0, 1, error),
              OperatorStore::Change::Absent);
    if (GetParam() != Engine::Memory) {
        store_.reset();
        store_ = Open();  // what is kept survives a restart
        ASSERT_NE(store_, nullptr);
    }
    const std::vector<StoredSchedule> kept = store_->Schedules();
    ASSERT_EQ(kept.size(), 2u);
    // Schedules come back in number order, matching the order they were made.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kept[i].number, numbers[i]);
        EXPECT_EQ(kept[i].machine, made[i].machine);
        EXPECT_EQ(kept[i].days, made[i].days);
        EXPECT_EQ(kept[i].minute, made[i].minute);
        EXPECT_EQ(kept[i].zone, made[i].zone);
        EXPECT_EQ(kept[i].createdAt, made[i].createdAt);
    }
    // The unchecked save and the winning claim both stuck.
    EXPECT_EQ(kept[0].handledUntil, 9000);
    EXPECT_EQ(kept[1].handledUntil, 400);
    EXPECT_EQ(store_->RemoveSchedule(numbers[0], error), OperatorStore::Change::Done) << error;
    EXPECT_EQ(store_->RemoveSchedule(numbers[0], error), OperatorStore::Change::Absent);
    // Only the second schedule is left.
    ASSERT_EQ(store_->Schedules().size(), 1u);
    EXPECT_EQ(store_->Schedules()[0].number, numbers[1]);
}

// Every TEST_P above runs once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, OperatorStoreTest,
                         ::testing::Values(Engine::Sqlite, Engine::Memory, Engine::Postgres),
                         EngineName);

// A file from the build that made the operator's tables on each open, outside the schema
// versions: its registrations at version 5, its tokens, wakes and audit lines all stay.
TEST(OperatorStoreFile, TablesMadeBeforeTheyWereVersionedKeepTheirRows) {
    // A SQLite file laid out as that build left it, with rows in each operator table and version 5
    // recorded.
    const std::string path = vantoro::test::MakeTempDir("operator-store-old") + "/reg.db";
    ASSERT_TRUE(SqliteExec(
        path,
        "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL, kap TEXT NOT NULL,"
        " wkp TEXT NOT NULL, akp TEXT, registered_at INTEGER NOT NULL DEFAULT 0,"
        " endpoint_address TEXT, endpoint_port INTEGER, last_seen INTEGER,"
        " source_address TEXT);"
        "CREATE INDEX registrations_registered_at ON registrations (registered_at);"
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (5);"
        "CREATE TABLE api_tokens (name TEXT PRIMARY KEY NOT NULL, hash BLOB NOT NULL UNIQUE,"
        " read_only INTEGER NOT NULL, created_at INTEGER NOT NULL, last_used INTEGER);"
        "CREATE TABLE api_token_machines (token TEXT NOT NULL, machine BLOB NOT NULL,"
        " PRIMARY KEY (token, machine));"
        "CREATE TABLE wake_history (number INTEGER PRIMARY KEY AUTOINCREMENT,"
        " machine BLOB NOT NULL, requested_by TEXT NOT NULL, who TEXT NOT NULL,"
        " requested_at INTEGER NOT NULL, result TEXT NOT NULL, message TEXT NOT NULL,"
        " sent TEXT NOT NULL, back_at INTEGER, back_by TEXT);"
        "CREATE INDEX wake_history_machine ON wake_history (machine, number);"
        "CREATE TABLE audit_log (number INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL,"
        " actor TEXT NOT NULL, action TEXT NOT NULL, detail TEXT NOT NULL);"
        "INSERT INTO api_tokens VALUES ('home', zeroblob(32), 1, 1700000000, 1700000100);"
        "INSERT INTO api_token_machines VALUES ('home', CAST('pc-1' AS BLOB));"
        "INSERT INTO wake_history (machine, requested_by, who, requested_at, result, message,"
        " sent) VALUES (CAST('pc-1' AS BLOB), 'token', 'home', 1700000050000, 'sent', 'ok',"
        " '1700000050001,1700000050101');"
        "INSERT INTO audit_log (at, actor, action, detail)"
        " VALUES (1700000000, 'command line', 'token added', 'home');"));
    // The operator's side first, then the registrations: either order upgrades once.
    std::string error;
    auto operators = SqliteOperatorStore::Open(path, error);
    ASSERT_TRUE(operators) << error;
    auto machines = RegistrationStore::Open(path, error);
    ASSERT_TRUE(machines) << error;

    const std::optional<std::vector<StoredToken>> read = operators->Tokens(error);
    ASSERT_TRUE(read) << error;
    const std::vector<StoredToken>& tokens = *read;
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].name, "home");
    EXPECT_TRUE(tokens[0].readOnly);
    // The machine stored as a BLOB reads back as text.
    EXPECT_EQ(tokens[0].machines, std::vector<std::string>{"pc-1"});
    EXPECT_EQ(tokens[0].lastUsed, 1700000100);
    const std::vector<WakeRecord> wakes = operators->Wakes("pc-1", 10);
    ASSERT_EQ(wakes.size(), 1u);
    // The comma-separated send times are parsed into numbers.
    EXPECT_EQ(wakes[0].sent, (std::vector<std::int64_t>{1700000050001, 1700000050101}));
    const std::vector<AuditEntry> audit = operators->Audit(10);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "token added");
    // New rows go after the old ones.
    WakeRecord next = wakes[0];
    // Number cleared so that the store assigns the next one.
    next.number = 0;
    EXPECT_GT(operators->AddWake(next, error), wakes[0].number) << error;

    // The version recorded in the file is copied into a new table through a fresh connection and
    // read back; after both opens it must be the latest.
    ASSERT_TRUE(
        SqliteExec(path, "CREATE TABLE version_seen AS SELECT version FROM schema_version"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    UniquePtrWith<sqlite3, sqlite3_close> db(raw);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT version FROM version_seen", -1, &stmt, nullptr),
              SQLITE_OK);
    UniquePtrWith<sqlite3_stmt, sqlite3_finalize> owned(stmt);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), LatestSchemaVersion());
}

// Two servers' operator stores over one database: a token added, used or revoked through
// one is seen so by the other, and wake numbers never collide.
TEST(OperatorStorePostgres, TwoServersShareTokensHistoryAndAudit) {
    const std::string conninfo = NewPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    std::string error;
    // Two stores on one database stand for two servers.
    auto one = PgOperatorStore::Open(conninfo, error);
    ASSERT_TRUE(one) << error;
    auto two = PgOperatorStore::Open(conninfo, error);
    ASSERT_TRUE(two) << error;

    StoredToken token;
    token.name = "home";
    token.hash.fill(0x5a);
    token.createdAt = 100;
    ASSERT_EQ(one->AddToken(token, error), OperatorStore::Change::Done) << error;
    // The second store sees the name as already taken.
    EXPECT_EQ(two->AddToken(token, error), OperatorStore::Change::Exists);
    ASSERT_EQ(two->SaveTokenUse("home", 250, error), OperatorStore::Change::Done) << error;
    const std::optional<std::vector<StoredToken>> seen = one->Tokens(error);
    ASSERT_TRUE(seen) << error;
    ASSERT_EQ(seen->size(), 1u);
    // A use recorded through two is read through one.
    EXPECT_EQ((*seen)[0].lastUsed, 250);

    WakeRecord wake;
    wake.machine = "pc-1";
    wake.by = "token";
    wake.who = "home";
    wake.requestedAt = 1000;
    wake.result = "sent";
    const std::int64_t first = one->AddWake(wake, error);
    ASSERT_NE(first, 0) << error;
    wake.requestedAt = 2000;
    const std::int64_t second = two->AddWake(wake, error);
    ASSERT_NE(second, 0) << error;
    // Wakes added through different stores get different numbers.
    EXPECT_NE(first, second);
    wake.number = first;
    wake.backAt = 1500;
    wake.backBy = "registration";
    // A wake made through one is updated through two.
    EXPECT_EQ(two->SaveWake(wake, error), OperatorStore::Change::Done) << error;
    const std::vector<WakeRecord> history = one->Wakes("pc-1", 10);
    ASSERT_EQ(history.size(), 2u);
    // Newest first: two's wake at 2000 leads, and one's updated wake follows.
    EXPECT_EQ(history[0].requestedAt, 2000);
    EXPECT_EQ(history[1].backBy, "registration");

    // Number 0 for the store to assign, then time, actor, action and detail.
    EXPECT_TRUE(two->AddAudit({0, 300, "token home", "wake", "pc-1"}, error)) << error;
    ASSERT_EQ(one->Audit(10).size(), 1u);
    EXPECT_EQ(one->Audit(10)[0].actor, "token home");

    EXPECT_EQ(two->RemoveToken("home", error), OperatorStore::Change::Done) << error;
    const std::optional<std::vector<StoredToken>> none = one->Tokens(error);
    ASSERT_TRUE(none) << error;
    // Revoked through two, the token is gone through one.
    EXPECT_TRUE(none->empty());
}

// Tokens on two servers over one database: a token made through one works on the other
// at once, its use there is kept, and revoking it through either ends it on both.
TEST(OperatorStorePostgres, ATokenAddedOrRevokedOnOneServerHoldsOnTheOther) {
    const std::string conninfo = NewPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    std::string error;
    auto storeOne = PgOperatorStore::Open(conninfo, error);
    ASSERT_TRUE(storeOne) << error;
    auto storeTwo = PgOperatorStore::Open(conninfo, error);
    ASSERT_TRUE(storeTwo) << error;
    // One clock serves both, so a use timed through two can be compared on one.
    std::int64_t clock = 1000;
    Tokens one(*storeOne, [&clock] { return clock; });
    Tokens two(*storeTwo, [&clock] { return clock; });
    // Both are loaded from their stores before any check.
    for (Tokens* tokens : {&one, &two}) {
        tokens->ReadThrough(true);
        tokens->Load();
    }

    // Read-only and limited to pc-1; the returned secret is what Check takes.
    const std::optional<std::string> secret = one.Add("home", TokenScope{true, {"pc-1"}}, error);
    ASSERT_TRUE(secret) << error;
    // Made through one, the token is accepted by two at once.
    const std::optional<TokenInfo> checked = two.Check(*secret);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->name, "home");
    EXPECT_TRUE(checked->scope.readOnly);
    EXPECT_EQ(checked->scope.machines, std::vector<std::string>{"pc-1"});
    // Moving the clock makes this check's use time 5000, which one's list must then show.
    clock = 5000;
    ASSERT_TRUE(two.Check(*secret));
    const std::vector<TokenInfo> listed = one.List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].lastUsed, 5000);

    ASSERT_TRUE(two.Revoke("home", error)) << error;
    // Revoked through two, the token is refused by one.
    EXPECT_FALSE(one.Check(*secret));
    EXPECT_TRUE(one.List().empty());
    // The name is free again on both, and the old secret is no key to the new token.
    const std::optional<std::string> renewed = two.Add("home", TokenScope{}, error);
    ASSERT_TRUE(renewed) << error;
    EXPECT_FALSE(one.Check(*secret));
    EXPECT_TRUE(one.Check(*renewed));
}

}  // namespace
}  // namespace vantoro::regserver::test
