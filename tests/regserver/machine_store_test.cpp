// Every store behind MachineStore keeps the same promises: SQLite (the embedded default),
// PostgreSQL (a private server the test program starts) and the memory store the other
// tests run on. Then what belongs to one engine: schema upgrades of older files, and
// several servers' stores over one PostgreSQL database.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "regserver/console/pages.h"
#include "regserver/core/log.h"
#include "regserver/pg/pg_store.h"
#include "regserver/store/schema.h"
#include "tests/regserver/memory_store.h"
#include "tests/regserver/rendezvous_support.h"
#include "tests/support/pg_server.h"

namespace vantoro::regserver::test {
namespace {

constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";

enum class Engine { Sqlite, Memory, Postgres };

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

bool SqliteExec(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(path.c_str(), &raw);
    UniquePtrWith<sqlite3, sqlite3_close> db(raw);
    if (opened != SQLITE_OK) {
        return false;
    }
    sqlite3_busy_timeout(db.get(), 2000);
    return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One statement on its own connection; the first value of the first row ("" when none),
// or nullopt when it fails.
std::optional<std::string> PgQuery(const std::string& conninfo, const std::string& sql) {
    UniquePtrWith<PGconn, PQfinish> conn(PQconnectdb(conninfo.c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        return std::nullopt;
    }
    UniquePtrWith<PGresult, PQclear> r(PQexec(conn.get(), sql.c_str()));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK) {
        return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
    }
    return status == PGRES_COMMAND_OK ? std::optional<std::string>("") : std::nullopt;
}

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

class MachineStoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        std::string error;
        switch (GetParam()) {
            case Engine::Sqlite: {
                dir_ = vantoro::test::MakeTempDir("machine-store");
                auto opened = RegistrationStore::Open(dir_ + "/reg.db", error);
                ASSERT_TRUE(opened) << error;
                store_ = std::make_unique<RegistrationStore>(std::move(*opened));
                backdate_ = [this](const std::string& id, long seconds) {
                    return SqliteExec(dir_ + "/reg.db",
                                      "UPDATE registrations SET registered_at = registered_at - " +
                                          std::to_string(seconds) + " WHERE id = CAST('" + id +
                                          "' AS BLOB)");
                };
                break;
            }
            case Engine::Memory: {
                auto memory = std::make_unique<MemoryStore>();
                MemoryStore* raw = memory.get();
                store_ = std::move(memory);
                backdate_ = [raw](const std::string& id, long seconds) {
                    raw->Backdate(id, seconds);
                    return true;
                };
                break;
            }
            case Engine::Postgres: {
                conninfo_ = NewPgDatabase();
                ASSERT_FALSE(conninfo_.empty());
                store_ = PgStore::Open(conninfo_, error);
                ASSERT_TRUE(store_) << error;
                backdate_ = [this](const std::string& id, long seconds) {
                    return PgQuery(conninfo_,
                                   "UPDATE registrations SET registered_at = registered_at - " +
                                       std::to_string(seconds) + " WHERE id = '" + id + "'::bytea")
                        .has_value();
                };
                break;
            }
        }
        store_->SetChangeListener([this](const std::string& id) { changes_.push_back(id); });
    }
    bool Transactional() const { return GetParam() != Engine::Memory; }

    std::string dir_;
    std::string conninfo_;
    std::unique_ptr<MachineStore> store_;
    std::function<bool(const std::string&, long)> backdate_;
    std::vector<std::string> changes_;
};

INSTANTIATE_TEST_SUITE_P(Engines, MachineStoreTest,
                         ::testing::Values(Engine::Sqlite, Engine::Memory, Engine::Postgres),
                         EngineName);

TEST_P(MachineStoreTest, SeenIsKeptOnlyForTheRegistrationThatCarriesThePattern) {
    std::string error;
    ASSERT_EQ(store_->Register(Reg("pc-1", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    ASSERT_TRUE(store_->SaveSeen({{"pc-1", kKap, SavedEndpoint{"203.0.113.1", 40000}, 1000},
                                  {"pc-1", "Nn1Nn2Nn3Nn4Nn5N", SavedEndpoint{"192.0.2.9", 9}, 2000},
                                  {"ghost", kKap, SavedEndpoint{"192.0.2.9", 9}, 2000}},
                                 error))
        << error;
    auto reg = store_->Find("pc-1");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->endpoint, (SavedEndpoint{"203.0.113.1", 40000}));
    EXPECT_EQ(reg->lastSeen, 1000);

    // A time alone moves the time, not the endpoint.
    ASSERT_TRUE(store_->SaveSeen({{"pc-1", kKap, std::nullopt, 1060}}, error)) << error;
    reg = store_->Find("pc-1");
    EXPECT_EQ(reg->endpoint, (SavedEndpoint{"203.0.113.1", 40000}));
    EXPECT_EQ(reg->lastSeen, 1060);

    // An overwrite starts the new registration without the old one's endpoint.
    ASSERT_EQ(store_->Register(Reg("pc-1", "Nn1Nn2Nn3Nn4Nn5N", kWkp, std::nullopt, 1), error),
              MachineStore::Outcome::Replaced);
    reg = store_->Find("pc-1");
    EXPECT_EQ(reg->endpoint, std::nullopt);
    EXPECT_EQ(reg->lastSeen, std::nullopt);
    // A late write for the old pattern does not stick to it.
    ASSERT_TRUE(
        store_->SaveSeen({{"pc-1", kKap, SavedEndpoint{"203.0.113.1", 40000}, 1100}}, error));
    EXPECT_EQ(store_->Find("pc-1")->endpoint, std::nullopt);
}

// Patterns and identifiers are whatever bytes the form carried; a batch of seen rows
// takes them all, the same registration twice in a batch as two writes in turn would.
TEST_P(MachineStoreTest, SeenIsSavedWhateverBytesThePatternAndIdentifierHold) {
    const std::string odd = std::string("q\"\\{,}NULL") + " x'\t;~";
    ASSERT_EQ(odd.size(), 16u);
    const std::string id = std::string("\x01 \xff,\"{}\\", 8);
    std::string error;
    ASSERT_EQ(store_->Register(Reg(id, odd, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored)
        << error;
    ASSERT_EQ(store_->Register(Reg("plain", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    ASSERT_TRUE(store_->SaveSeen({{id, odd, SavedEndpoint{"2001:db8::1", 40000}, 500},
                                  {"plain", kKap, std::nullopt, 400},
                                  {id, odd, std::nullopt, 560},
                                  {"plain", kKap, SavedEndpoint{"192.0.2.4", 4}, 410}},
                                 error))
        << error;
    const auto reg = store_->Find(id);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->endpoint, (SavedEndpoint{"2001:db8::1", 40000}));
    EXPECT_EQ(reg->lastSeen, 560);
    EXPECT_EQ(store_->Find("plain")->endpoint, (SavedEndpoint{"192.0.2.4", 4}));
    EXPECT_EQ(store_->Find("plain")->lastSeen, 410);
}

TEST_P(MachineStoreTest, EveryCommittedChangeIsToldAndNothingElse) {
    std::string error;
    store_->Register(Reg("a", kKap, kWkp, std::nullopt), error);
    store_->Register(Reg("a", kKap, kWkp, std::nullopt), error);  // Exists: no change
    store_->Register(Reg("a", kKap, kWkp, std::nullopt, 1), error);
    store_->Withdraw("a", error);
    store_->Withdraw("a", error);  // Absent: no change
    store_->SaveSeen({{"a", kKap, SavedEndpoint{"192.0.2.1", 1}, 1}}, error);
    EXPECT_EQ(changes_, (std::vector<std::string>{"a", "a", "a"}));

    // Expiry names each registration it drops.
    store_->Register(Reg("old-1", kKap, kWkp, std::nullopt), error);
    store_->Register(Reg("old-2", kKap, kWkp, std::nullopt), error);
    changes_.clear();
    ASSERT_TRUE(backdate_("old-1", 100000));
    EXPECT_EQ(store_->Expire(std::chrono::seconds(50000), error), 1) << error;
    EXPECT_EQ(changes_, std::vector<std::string>{"old-1"});
    EXPECT_FALSE(store_->Find("old-1"));
    EXPECT_TRUE(store_->Find("old-2"));
}

TEST_P(MachineStoreTest, OutcomesAndRowsAreTheSameOnEveryEngine) {
    // Identifiers are raw bytes, not always UTF-8; patterns and their absence are kept.
    const std::string odd = "pc\xff\x80&x=y";
    struct Step {
        Registration reg;
        MachineStore::Outcome want;
    };
    const std::vector<Step> steps = {
        {Reg(odd, kKap, kWkp, std::nullopt), MachineStore::Outcome::Stored},
        {Reg(odd, kWkp, kKap, std::nullopt), MachineStore::Outcome::Exists},
        {Reg("b", kKap, kWkp, std::string("Aa0Bb1Cc2Dd3Ee4F")), MachineStore::Outcome::Stored},
        {Reg(odd, kWkp, kKap, std::string("Ff5Gg6Hh7Ii8Jj9K"), 2), MachineStore::Outcome::Replaced},
    };
    for (const Step& step : steps) {
        std::string error;
        EXPECT_EQ(store_->Register(step.reg, error), step.want)
            << EscapeForLog(step.reg.id) << ": " << error;
    }
    const std::vector<StoredRegistration> all = store_->All();
    ASSERT_EQ(all.size(), 2u);
    // Byte order: "b" (0x62) before "p" (0x70).
    EXPECT_EQ(all[0].id, "b");
    EXPECT_EQ(all[0].akp, std::optional<std::string>("Aa0Bb1Cc2Dd3Ee4F"));
    EXPECT_EQ(all[1].id, odd);
    EXPECT_EQ(all[1].kap, kWkp);
    EXPECT_EQ(all[1].wkp, kKap);
    EXPECT_EQ(all[1].akp, std::optional<std::string>("Ff5Gg6Hh7Ii8Jj9K"));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(std::abs(all[1].registeredAt - now), 5);

    std::string error;
    EXPECT_EQ(store_->Withdraw(odd, error), MachineStore::Outcome::Removed);
    EXPECT_EQ(store_->Withdraw(odd, error), MachineStore::Outcome::Absent);
    EXPECT_FALSE(store_->Find(odd));
    EXPECT_TRUE(store_->Find("b"));
}

// The address each registration came from is kept with it, replaced by an overwrite, and
// read back by a store opened later: the per-address cap counts it after a restart.
// A long list is read a page at a time: from an identifier on, in byte order (bytes above
// 0x7F after ASCII), at most so many; the page after the last row starts just past it.
TEST_P(MachineStoreTest, PagesFollowEachOtherInByteOrderWithoutGapOrRepeat) {
    const std::vector<std::string> ids = {
        "a", "a\x01", "ab", "b", "pc-1", "pc-10", "pc-2", "pc\xff", "z~", std::string("\x00x", 2)};
    std::string error;
    for (const std::string& id : ids) {
        ASSERT_EQ(store_->Register(Reg(id, kKap, kWkp, std::nullopt), error),
                  MachineStore::Outcome::Stored)
            << error;
    }
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (const std::size_t limit :
         {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{50}}) {
        SCOPED_TRACE(limit);
        std::vector<std::string> read;
        std::optional<std::string> from = std::string();
        for (int pages = 0; from && pages < 20; ++pages) {
            const std::vector<StoredRegistration> page = store_->Page(*from, limit);
            EXPECT_LE(page.size(), limit);
            for (const StoredRegistration& row : page) {
                read.push_back(row.id);
                EXPECT_EQ(row.kap, kKap);
            }
            from = NextPageFrom(page, limit);
        }
        EXPECT_EQ(read, sorted);
    }
    // From a prefix: that identifier itself is the first.
    const std::vector<StoredRegistration> fromPc = store_->Page("pc-1", 2);
    ASSERT_EQ(fromPc.size(), 2u);
    EXPECT_EQ(fromPc[0].id, "pc-1");
    EXPECT_EQ(fromPc[1].id, "pc-10");
    EXPECT_TRUE(store_->Page("{", 5).empty());
}

// A filter's prefix is a range of the key: counted, and a row found by its place in it,
// whatever bytes the prefix ends with (0xFF has no byte after it).
TEST_P(MachineStoreTest, APrefixIsCountedAndItsRowsFoundByTheirPlace) {
    const std::vector<std::string> ids = {"a",
                                          "p",
                                          "pc-1",
                                          "pc-10",
                                          "pc-2",
                                          "pc\xff",
                                          "pc\xff\xff",
                                          "pc\xff"
                                          "0",
                                          "pd",
                                          "\xff",
                                          "\xff\xff",
                                          std::string("\x00x", 2),
                                          "pc%",
                                          "pc_"};
    std::string error;
    for (const std::string& id : ids) {
        ASSERT_EQ(store_->Register(Reg(id, kKap, kWkp, std::nullopt), error),
                  MachineStore::Outcome::Stored)
            << error;
    }
    for (const std::string& prefix :
         {std::string(), std::string("p"), std::string("pc"), std::string("pc-1"),
          std::string("pc\xff"), std::string("\xff"), std::string("pc%"), std::string("pc_"),
          std::string("q"), std::string("pc-100"), std::string("\x00", 1)}) {
        SCOPED_TRACE(testing::PrintToString(prefix));
        std::vector<std::string> matching;
        for (const std::string& id : ids) {
            if (id.starts_with(prefix)) {
                matching.push_back(id);
            }
        }
        std::sort(matching.begin(), matching.end());
        EXPECT_EQ(store_->CountStartingWith(prefix), matching.size());
        for (std::size_t i = 0; i < matching.size(); ++i) {
            EXPECT_EQ(store_->IdStartingWith(prefix, i), matching[i]) << i;
        }
        EXPECT_EQ(store_->IdStartingWith(prefix, matching.size()), std::nullopt);
    }
}

// A console page of a long list, filtered or not, is counted and found by the store: it
// reads its own rows, not every row before them, and shows what the table holds.
TEST_P(MachineStoreTest, AConsolePageReadsOnlyItsOwnRows) {
    std::string error;
    ASSERT_TRUE(store_->BeginGroup(error)) << error;
    for (int i = 0; i < 3000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "m-%05d", i);
        ASSERT_EQ(store_->Register(Reg(id, kKap, kWkp, std::nullopt), error),
                  MachineStore::Outcome::Stored)
            << error;
    }
    for (const char* other : {"a-1", "n-1", "m-"}) {
        ASSERT_EQ(store_->Register(Reg(other, kKap, kWkp, std::nullopt), error),
                  MachineStore::Outcome::Stored)
            << error;
    }
    ASSERT_TRUE(store_->EndGroup(error)) << error;
    std::size_t rowsRead = 0;
    MachineLists lists(
        [&](const std::string& from, std::size_t limit) {
            const std::vector<StoredRegistration> rows = store_->Page(from, limit);
            rowsRead += rows.size();
            ListPage page{{}, NextPageFrom(rows, limit)};
            for (const StoredRegistration& row : rows) {
                page.machines.emplace_back().id = row.id;
            }
            return page;
        },
        kMostListsAtOnce,
        ListIndex{[&](const std::string& prefix) { return store_->CountStartingWith(prefix); },
                  [&](const std::string& prefix, std::size_t skip) {
                      return store_->IdStartingWith(prefix, skip);
                  }});
    struct Case {
        std::string prefix;
        std::size_t asked;
        std::size_t matching, page, pages;
        std::string first, last;
    };
    const std::vector<Case> cases = {
        {"m-", 7, 3001, 7, 31, "m-00599", "m-00698"},
        {"", 2, 3003, 2, 31, "m-00098", "m-00197"},
        {"m-", 1, 3001, 1, 31, "m-", "m-00098"},
        // Past the end: the last page, its one row.
        {"m-", 99, 3001, 31, 31, "m-02999", "m-02999"},
        {"m-0299", 1, 10, 1, 1, "m-02990", "m-02999"},
        {"m-01", 10, 1000, 10, 10, "m-01900", "m-01999"},
        {"zz", 3, 0, 1, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix + " page " + std::to_string(c.asked));
        rowsRead = 0;
        const std::optional<MachinePage> page = SelectMachines(lists, c.prefix, c.asked, 100);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->matching, c.matching);
        EXPECT_EQ(page->page, c.page);
        EXPECT_EQ(page->pages, c.pages);
        EXPECT_LE(rowsRead, 100U);
        if (c.first.empty()) {
            EXPECT_TRUE(page->rows.empty());
            continue;
        }
        ASSERT_FALSE(page->rows.empty());
        EXPECT_EQ(page->rows.front().id, c.first);
        EXPECT_EQ(page->rows.back().id, c.last);
        for (const MachineStatus& m : page->rows) {
            EXPECT_TRUE(m.id.starts_with(c.prefix)) << m.id;
        }
    }
}

TEST_P(MachineStoreTest, EachRegistrationKeepsTheAddressItCameFrom) {
    struct Row {
        std::string id;
        std::string source;
        int overwrites;
        MachineStore::Outcome want;
    };
    const std::vector<Row> rows = {
        {"from-v4", "192.0.2.7", 0, MachineStore::Outcome::Stored},
        {"from-v6", "2001:db8::1", 0, MachineStore::Outcome::Stored},
        {"unknown", "", 0, MachineStore::Outcome::Stored},
        {"moved", "192.0.2.8", 0, MachineStore::Outcome::Stored},
        {"moved", "192.0.2.9", 1, MachineStore::Outcome::Replaced},
        {"from-v4", "192.0.2.99", 0, MachineStore::Outcome::Exists},
    };
    for (const Row& row : rows) {
        Registration reg = Reg(row.id, kKap, kWkp, std::nullopt, row.overwrites);
        reg.source = row.source;
        std::string error;
        EXPECT_EQ(store_->Register(reg, error), row.want) << row.id << ": " << error;
    }
    const std::map<std::string, std::string> want = {{"from-v4", "192.0.2.7"},
                                                     {"from-v6", "2001:db8::1"},
                                                     {"moved", "192.0.2.9"},
                                                     {"unknown", ""}};
    auto sources = [](MachineStore& store) {
        std::map<std::string, std::string> out;
        for (const StoredRegistration& row : store.All()) {
            out[row.id] = row.source;
        }
        return out;
    };
    EXPECT_EQ(sources(*store_), want);
    EXPECT_EQ(store_->Find("moved")->source, "192.0.2.9");

    std::string error;
    std::unique_ptr<MachineStore> later;
    if (GetParam() == Engine::Sqlite) {
        auto opened = RegistrationStore::Open(dir_ + "/reg.db", error);
        ASSERT_TRUE(opened) << error;
        later = std::make_unique<RegistrationStore>(std::move(*opened));
    } else if (GetParam() == Engine::Postgres) {
        later = PgStore::Open(conninfo_, error);
        ASSERT_TRUE(later) << error;
    } else {
        return;  // nothing outlives the memory store
    }
    EXPECT_EQ(sources(*later), want);
}

TEST_P(MachineStoreTest, AGroupIsToldOnlyOnceItCommits) {
    std::string error;
    ASSERT_TRUE(store_->BeginGroup(error)) << error;
    EXPECT_EQ(store_->Register(Reg("g-1", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    EXPECT_EQ(store_->Register(Reg("g-1", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Exists);  // the group sees its own changes
    EXPECT_EQ(store_->Register(Reg("g-2", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    EXPECT_EQ(store_->Withdraw("g-2", error), MachineStore::Outcome::Removed);
    if (Transactional()) {
        EXPECT_TRUE(changes_.empty());
    }
    ASSERT_TRUE(store_->EndGroup(error)) << error;
    EXPECT_EQ(changes_, (std::vector<std::string>{"g-1", "g-2", "g-2"}));
    EXPECT_TRUE(store_->Find("g-1"));
    EXPECT_FALSE(store_->Find("g-2"));
    // The store is usable outside a group again.
    EXPECT_EQ(store_->Register(Reg("g-3", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
}

TEST(MachineStoreFile, ADatabaseFromBeforeTheRendezvousGainsItsColumns) {
    const std::string dir = vantoro::test::MakeTempDir("machine-store-old");
    const std::string path = dir + "/old.db";
    ASSERT_TRUE(SqliteExec(path,
                           "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL,"
                           " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT);"
                           "INSERT INTO registrations VALUES (CAST('kept' AS BLOB),"
                           " 'Kq7Wm3Xp9Lr2Tn5V', 'Wd4Hs8Jf1Gb6Nc0M', NULL);"));
    std::string error;
    auto store = RegistrationStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    auto reg = store->Find("kept");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->kap, kKap);
    EXPECT_EQ(reg->endpoint, std::nullopt);
    ASSERT_TRUE(store->SaveSeen({{"kept", kKap, SavedEndpoint{"203.0.113.1", 5}, 77}}, error))
        << error;
    EXPECT_EQ(store->Find("kept")->endpoint, (SavedEndpoint{"203.0.113.1", 5}));
    EXPECT_EQ(store->Find("kept")->lastSeen, 77);
}

// A file made by the build before schema versions were counted: every column there, no
// schema_version table. It is upgraded in place and keeps every value.
TEST(MachineStoreFile, AFileFromBeforeSchemaVersionsKeepsEverything) {
    const std::string dir = vantoro::test::MakeTempDir("machine-store-unversioned");
    const std::string path = dir + "/reg.db";
    ASSERT_TRUE(SqliteExec(
        path,
        "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL,"
        " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT,"
        " registered_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),"
        " endpoint_address TEXT, endpoint_port INTEGER, last_seen INTEGER);"
        "INSERT INTO registrations VALUES (CAST('seen' AS BLOB), 'Kq7Wm3Xp9Lr2Tn5V',"
        " 'Wd4Hs8Jf1Gb6Nc0M', 'Aa0Bb1Cc2Dd3Ee4F', 1700000000, '203.0.113.7', 41000, 1700000500);"
        "INSERT INTO registrations VALUES (CAST('quiet' AS BLOB), 'Kq7Wm3Xp9Lr2Tn5V',"
        " 'Wd4Hs8Jf1Gb6Nc0M', NULL, 1700000100, NULL, NULL, NULL);"));
    std::string error;
    {
        auto store = RegistrationStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        const std::vector<StoredRegistration> all = store->All();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].id, "quiet");
        EXPECT_EQ(all[0].registeredAt, 1700000100);
        EXPECT_EQ(all[0].akp, std::nullopt);
        EXPECT_EQ(all[0].endpoint, std::nullopt);
        EXPECT_EQ(all[1].id, "seen");
        EXPECT_EQ(all[1].registeredAt, 1700000000);
        EXPECT_EQ(all[1].akp, std::optional<std::string>("Aa0Bb1Cc2Dd3Ee4F"));
        EXPECT_EQ(all[1].endpoint, (SavedEndpoint{"203.0.113.7", 41000}));
        EXPECT_EQ(all[1].lastSeen, 1700000500);
    }
    // The version is written, so the next start runs no step: a step run twice on this
    // file would fail on its existing column. A second open must find nothing to do.
    ASSERT_TRUE(
        SqliteExec(path, "CREATE TABLE version_seen AS SELECT version FROM schema_version"));
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        UniquePtrWith<sqlite3, sqlite3_close> db(raw);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db.get(), "SELECT version FROM version_seen", -1, &stmt, nullptr),
            SQLITE_OK);
        UniquePtrWith<sqlite3_stmt, sqlite3_finalize> owned(stmt);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), LatestSchemaVersion());
    }
    auto again = RegistrationStore::Open(path, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->All().size(), 2u);
}

// A database a newer build has upgraded is left alone, on both engines.
TEST(MachineStoreSchema, ANewerSchemaIsRefused) {
    const std::string newer =
        "UPDATE schema_version SET version = " + std::to_string(LatestSchemaVersion() + 1);
    std::string error;
    {
        const std::string path = vantoro::test::MakeTempDir("machine-store-newer") + "/reg.db";
        ASSERT_TRUE(RegistrationStore::Open(path, error)) << error;
        ASSERT_TRUE(SqliteExec(path, newer));
        error.clear();
        EXPECT_FALSE(RegistrationStore::Open(path, error));
        EXPECT_NE(error.find("newer than this server's"), std::string::npos) << error;
    }
    {
        const std::string conninfo = NewPgDatabase();
        ASSERT_FALSE(conninfo.empty());
        ASSERT_TRUE(PgStore::Open(conninfo, error)) << error;
        ASSERT_TRUE(PgQuery(conninfo, newer));
        error.clear();
        EXPECT_FALSE(PgStore::Open(conninfo, error));
        EXPECT_NE(error.find("newer than this server's"), std::string::npos) << error;
    }
}

// Two servers' stores over one database: each sees what the other committed, and the
// schema is made once however many open it.
TEST(MachineStoreSchema, TwoPostgresStoresShareOneDatabase) {
    const std::string conninfo = NewPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    std::string error;
    auto first = PgStore::Open(conninfo, error);
    ASSERT_TRUE(first) << error;
    auto second = PgStore::Open(conninfo, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(PgQuery(conninfo, "SELECT count(*) FROM schema_version"), "1");
    EXPECT_EQ(PgQuery(conninfo, "SELECT version FROM schema_version"),
              std::to_string(LatestSchemaVersion()));

    ASSERT_EQ(first->Register(Reg("shared", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    EXPECT_EQ(second->Register(Reg("shared", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Exists);
    // Each server puts its name beside what it heard; the other reads it back.
    second->SetSeenBy("b9f0@127.0.0.1:18970");
    ASSERT_TRUE(second->SaveSeen({{"shared", kKap, SavedEndpoint{"203.0.113.9", 7}, 99}}, error))
        << error;
    EXPECT_EQ(first->Find("shared")->endpoint, (SavedEndpoint{"203.0.113.9", 7}));
    EXPECT_EQ(first->Find("shared")->seenBy, "b9f0@127.0.0.1:18970");
    first->SetSeenBy("a1c2@127.0.0.2:18970");
    ASSERT_TRUE(first->SaveSeen({{"shared", kKap, std::nullopt, 120}}, error)) << error;
    EXPECT_EQ(second->Find("shared")->seenBy, "a1c2@127.0.0.2:18970");
    EXPECT_EQ(second->Find("shared")->lastSeen, 120);
    EXPECT_EQ(second->Withdraw("shared", error), MachineStore::Outcome::Removed);
    EXPECT_FALSE(first->Find("shared"));
}

// A store whose server went away and came back: the next call connects again.
TEST(MachineStoreSchema, APostgresStoreReconnectsAfterItsConnectionIsCut) {
    const std::string conninfo = NewPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    std::string error;
    auto store = PgStore::Open(conninfo, error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(store->Register(Reg("before", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    ASSERT_EQ(PgQuery(conninfo,
                      "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM"
                      " pg_stat_activity WHERE application_name = 'vantoro-regserver') t"),
              "1");
    // The first call finds the connection gone and fails; the one after connects again.
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        found = store->Find("before").has_value();
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(store->Register(Reg("after", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored)
        << error;
}

// What one store's listener heard, from any thread.
class Heard {
  public:
    MachineStore::ChangeListener Listener() {
        return [this](const std::string& id) {
            const std::lock_guard lock(mutex_);
            ids_.push_back(id);
            changed_.notify_all();
        };
    }
    // Waits (30 s at most) until `id` was heard `times` times; what was heard by then.
    std::vector<std::string> AwaitCount(const std::string& id, long times) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30),
                          [&] { return std::count(ids_.begin(), ids_.end(), id) >= times; });
        return ids_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ids_;
};

// Each server's listener hears the other servers' changes too, its own only once, and
// after its notice connection was cut, everything again.
TEST(MachineStoreSchema, AChangeOnOneServerIsToldToTheOthers) {
    const std::string conninfo = NewPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    std::string error;
    auto first = PgStore::Open(conninfo, error);
    ASSERT_TRUE(first) << error;
    auto second = PgStore::Open(conninfo, error);
    ASSERT_TRUE(second) << error;
    Heard heardFirst;
    Heard heardSecond;
    first->SetChangeListener(heardFirst.Listener());
    second->SetChangeListener(heardSecond.Listener());
    // The watchers listen once their connection is up: wait until both are. (Both have
    // joined by now, each with statements of its own after its LISTEN.)
    for (int i = 0; i < 300 && PgQuery(conninfo,
                                       "SELECT count(*) FROM pg_stat_activity WHERE"
                                       " application_name = 'vantoro-regserver-watch'") != "2";
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const std::string odd = "pc\xff\x01";
    ASSERT_EQ(first->Register(Reg(odd, kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    ASSERT_EQ(first->Register(Reg("later", kKap, kWkp, std::nullopt), error),
              MachineStore::Outcome::Stored);
    EXPECT_EQ(heardSecond.AwaitCount("later", 1), (std::vector<std::string>{odd, "later"}));
    ASSERT_EQ(second->Withdraw(odd, error), MachineStore::Outcome::Removed);
    // Notices come in commit order: by the time the first hears the second's withdrawal,
    // its own registrations' notices have arrived too, and were not told twice.
    EXPECT_EQ(heardFirst.AwaitCount(odd, 2), (std::vector<std::string>{odd, "later", odd}));

    // Cut both notice connections: once back, each listener hears every identifier again
    // ("later" still held), as a change made meanwhile would otherwise be missed.
    ASSERT_TRUE(PgQuery(conninfo,
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE"
                        " application_name = 'vantoro-regserver-watch'"));
    const std::vector<std::string> after = heardSecond.AwaitCount("later", 2);
    EXPECT_EQ(std::count(after.begin(), after.end(), "later"), 2);
    first->SetChangeListener({});
    second->SetChangeListener({});
}

}  // namespace
}  // namespace vantoro::regserver::test
