// The SQLite store's side of the rendezvous: where machines were seen, kept per
// registration, and every change told to the listener.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";

class MachineStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = vantoro::test::MakeTempDir("machine-store");
        std::string error;
        auto opened = RegistrationStore::Open(dir_ + "/reg.db", error);
        ASSERT_TRUE(opened) << error;
        store_.emplace(std::move(*opened));
        store_->SetChangeListener([this](const std::string& id) { changes_.push_back(id); });
    }
    std::string dir_;
    std::optional<RegistrationStore> store_;
    std::vector<std::string> changes_;
};

TEST_F(MachineStoreTest, SeenIsKeptOnlyForTheRegistrationThatCarriesThePattern) {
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

TEST_F(MachineStoreTest, EveryCommittedChangeIsToldAndNothingElse) {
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
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/reg.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 2000);
        EXPECT_EQ(sqlite3_exec(db,
                               "UPDATE registrations SET registered_at = registered_at - 100000"
                               " WHERE id = CAST('old-1' AS BLOB)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(store_->Expire(std::chrono::seconds(50000), error), 1) << error;
    EXPECT_EQ(changes_, std::vector<std::string>{"old-1"});
    EXPECT_FALSE(store_->Find("old-1"));
    EXPECT_TRUE(store_->Find("old-2"));
}

TEST(MachineStoreFile, ADatabaseFromBeforeTheRendezvousGainsItsColumns) {
    const std::string dir = vantoro::test::MakeTempDir("machine-store-old");
    const std::string path = dir + "/old.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL,"
                               " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT);"
                               "INSERT INTO registrations VALUES (CAST('kept' AS BLOB),"
                               " 'Kq7Wm3Xp9Lr2Tn5V', 'Wd4Hs8Jf1Gb6Nc0M', NULL);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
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

}  // namespace
}  // namespace vantoro::regserver::test
