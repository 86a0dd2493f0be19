// What the registration server keeps over time: registrations never withdrawn expire, and
// an older database is upgraded in place.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arming/records.h"
#include "registration/registration.h"
#include "regserver/certs/self_signed.h"
#include "regserver/certs/x509.h"
#include "regserver/https/raw_request.h"
#include "regserver/store/registration_store.h"
#include "tests/regserver/server_fixture.h"
#include "tests/regserver/tls_client.h"
#include "tests/support/test_certs.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

TEST_F(RegServerTest, RegistrationsNeverWithdrawnExpire) {
    // The ages are set while no periodic pass can run, so a pass cannot fall between
    // aging "renewed" and its overwrite.
    StopServer();
    config_.expireAfter = std::chrono::hours(24 * 21);
    config_.expireEvery = std::chrono::hours(1);
    StartServer();
    EXPECT_EQ(Answer("ID=old&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    EXPECT_EQ(Answer("ID=young&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    EXPECT_EQ(Answer("ID=renewed&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");
    SetAge(db_, "old", 21 * 24 * 3600 + 60);
    SetAge(db_, "young", 20 * 24 * 3600);
    SetAge(db_, "renewed", 22 * 24 * 3600);
    // An overwrite starts the time again.
    EXPECT_EQ(Answer("ID=renewed&KAP=" + kKap2 + "&WKP=" + kWkp2 + "&OW=1"), "Success");

    const auto waitFor = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    };
    const auto logged = [&](const std::string& line) {
        return ReadFile(logFile_).find(line) != std::string::npos;
    };

    // The pass at start-up.
    StopServer();
    config_.expireEvery = 200ms;
    StartServer();
    waitFor([&] { return !store_->Find("old") && logged("expired 1 registration(s)"); });
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"renewed", "young"}));
    EXPECT_TRUE(logged("expired 1 registration(s) never withdrawn")) << ReadFile(logFile_);
    EXPECT_EQ(Answer("ID=old&KAP=" + kKap1 + "&WKP=" + kWkp1), "Success");  // free again

    // The periodic pass.
    SetAge(db_, "young", 22 * 24 * 3600);
    waitFor([&] { return !store_->Find("young"); });
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"old", "renewed"}));
}

TEST_F(RegServerTest, AnExpiredRegistrationFreesThePlaceOfItsAddressAfterARestart) {
    StopServer();
    config_.maxRegistrationsPerAddress = 2;
    config_.expireAfter = std::chrono::hours(24 * 21);
    config_.expireEvery = std::chrono::hours(1);
    StartServer();
    const auto reg = [](const std::string& id) {
        return "ID=" + id + "&KAP=" + kKap1 + "&WKP=" + kWkp1;
    };
    const std::string full = "Refused: this address holds as many registrations as one address may";
    EXPECT_EQ(Answer(reg("aged")), "Success");
    EXPECT_EQ(Answer(reg("kept")), "Success");
    EXPECT_EQ(Answer(reg("new-1")), full);
    SetAge(db_, "aged", 22 * 24 * 3600);

    // The pass at start-up drops "aged"; the count rebuilt from the store then holds only
    // "kept" for this address. Asked again (a refusal changes nothing) until the count after
    // the pass has been taken, at most 40 times.
    StopServer();
    config_.expireEvery = 200ms;
    StartServer();
    std::string answer;
    for (int i = 0; i < 40 && answer != "Success"; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(50ms);
        }
        answer = Answer(reg("new-1"));
        ASSERT_TRUE(answer == "Success" || answer == full) << answer;
    }
    EXPECT_EQ(answer, "Success");
    EXPECT_EQ(Answer(reg("new-2")), full) << "\"kept\" still counts after the restart";
    EXPECT_EQ(store_->Ids(), (std::vector<std::string>{"kept", "new-1"}));
}

TEST(RegistrationStoreMigration, ADatabaseWithoutTimesIsUpgradedAndKept) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-migrate");
    const std::string db = dir + "/old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const SqliteHandle handle(raw);
        ASSERT_EQ(sqlite3_exec(handle.get(),
                               "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL,"
                               " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT);"
                               "INSERT INTO registrations VALUES (CAST('kept' AS BLOB),"
                               " 'Kq7Wm3Xp9Lr2Tn5V', 'Wd4Hs8Jf1Gb6Nc0M', NULL);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    std::string error;
    auto store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    const auto kept = store->Find("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->kap, "Kq7Wm3Xp9Lr2Tn5V");
    // Its clock starts at the upgrade: nothing expires at the first start.
    EXPECT_EQ(store->Expire(std::chrono::hours(1), error), 0) << error;
    EXPECT_EQ(store->Ids(), std::vector<std::string>{"kept"});
    Registration reg;
    reg.id = "new";
    std::copy(kKap2.begin(), kKap2.end(), reg.kap.begin());
    std::copy(kWkp2.begin(), kWkp2.end(), reg.wkp.begin());
    EXPECT_EQ(store->Register(reg, error), RegistrationStore::Outcome::Stored) << error;
    // Opening again changes nothing more.
    store.reset();
    store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->Ids(), (std::vector<std::string>{"kept", "new"}));
    SetAge(db, "kept", 7200);
    EXPECT_EQ(store->Expire(std::chrono::hours(1), error), 1) << error;
    EXPECT_EQ(store->Ids(), std::vector<std::string>{"new"});
}

TEST(RegistrationStoreMigration, ADatabaseWithoutSourceAddressesIsUpgradedInPlace) {
    const std::string dir = vantoro::test::MakeTempDir("regserver-migrate-source");
    const std::string db = dir + "/before-sources.db";
    {
        // The layout of a file written before the registering address was kept.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const SqliteHandle handle(raw);
        ASSERT_EQ(sqlite3_exec(handle.get(),
                               "CREATE TABLE registrations (id BLOB PRIMARY KEY NOT NULL,"
                               " kap TEXT NOT NULL, wkp TEXT NOT NULL, akp TEXT,"
                               " registered_at INTEGER NOT NULL DEFAULT 0,"
                               " endpoint_address TEXT, endpoint_port INTEGER, last_seen INTEGER);"
                               "INSERT INTO registrations VALUES (CAST('kept' AS BLOB),"
                               " 'Kq7Wm3Xp9Lr2Tn5V', 'Wd4Hs8Jf1Gb6Nc0M', 'Ak2Pz5Qe8Ry1Us4I',"
                               " strftime('%s','now'), '203.0.113.1', 40000, 1700000000);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    std::string error;
    auto store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    const auto kept = store->Find("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->kap, "Kq7Wm3Xp9Lr2Tn5V");
    EXPECT_EQ(kept->akp, std::optional<std::string>("Ak2Pz5Qe8Ry1Us4I"));
    EXPECT_EQ(kept->endpoint, (SavedEndpoint{"203.0.113.1", 40000}));
    EXPECT_EQ(kept->lastSeen, std::optional<std::int64_t>(1700000000));
    EXPECT_EQ(kept->source, "") << "an old row has no address to count against";

    Registration reg;
    reg.id = "new";
    std::copy(kKap2.begin(), kKap2.end(), reg.kap.begin());
    std::copy(kWkp2.begin(), kWkp2.end(), reg.wkp.begin());
    reg.source = "192.0.2.7";
    EXPECT_EQ(store->Register(reg, error), RegistrationStore::Outcome::Stored) << error;
    // An overwrite from elsewhere moves the row to that address.
    reg.id = "kept";
    reg.overwrites = 1;
    reg.source = "192.0.2.8";
    EXPECT_EQ(store->Register(reg, error), RegistrationStore::Outcome::Replaced) << error;
    // Opening again changes nothing more, and every row streams out with its address.
    store.reset();
    store = RegistrationStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    std::map<std::string, std::string> sources;
    store->ForEach([&](const StoredRegistration& row) { sources[row.id] = row.source; });
    EXPECT_EQ(sources,
              (std::map<std::string, std::string>{{"kept", "192.0.2.8"}, {"new", "192.0.2.7"}}));
}

// A plain TCP client sending bytes that are no TLS handshake.

}  // namespace
}  // namespace vantoro::regserver
