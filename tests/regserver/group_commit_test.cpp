// The whole server over SQLite and PostgreSQL with many clients at once: every
// registration commits, each "Success" leaves after the commit holding it, and clients
// that arrive while a commit runs share the next one.
#include <gtest/gtest.h>
#include <signal.h>

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "registration/registration.h"
#include "regserver/https/form_queue.h"
#include "regserver/https/server.h"
#include "regserver/pg/pg_store.h"
#include "regserver/registrations/registration_handler.h"
#include "regserver/store/registration_store.h"
#include "tests/regserver/rendezvous_support.h"
#include "tests/regserver/wal_sync_hook.h"
#include "tests/support/pg_server.h"

namespace vantoro::regserver::test {
namespace {

// Passes everything to the real store; counts groups and knows which identifiers a
// committed group holds.
class Watched final : public MachineStore {
  public:
    // Only a reference is held, so the wrapped store must outlive this object.
    explicit Watched(MachineStore& inner) : inner_(inner) {}
    // Only Stored or Replaced puts the id in pending_. The lock is needed because the server's
    // store thread adds ids while client threads call Committed.
    Outcome Register(const Registration& reg, std::string& error) override {
        const Outcome outcome = inner_.Register(reg, error);
        if (outcome == Outcome::Stored || outcome == Outcome::Replaced) {
            const std::lock_guard lock(mutex_);
            pending_.push_back(reg.id);
        }
        return outcome;
    }
    // Withdraw and the calls that follow pass straight through and are not tracked.
    Outcome Withdraw(const std::string& id, std::string& error) override {
        return inner_.Withdraw(id, error);
    }
    long Expire(std::chrono::seconds age, std::string& error) override {
        return inner_.Expire(age, error);
    }
    std::optional<StoredRegistration> Find(const std::string& id) override {
        return inner_.Find(id);
    }
    std::vector<StoredRegistration> All() override { return inner_.All(); }
    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override {
        return inner_.SaveSeen(seen, error);
    }
    void SetChangeListener(ChangeListener listener) override {
        inner_.SetChangeListener(std::move(listener));
    }
    bool BeginGroup(std::string& error) override { return inner_.BeginGroup(error); }
    // Every group is counted, whether its commit succeeds or not. pending_ moves into committed_
    // only on success, and it is cleared either way, so ids from a failed group never appear as
    // committed.
    bool EndGroup(std::string& error) override {
        const bool ok = inner_.EndGroup(error);
        const std::lock_guard lock(mutex_);
        ++groups_;
        if (ok) {
            committed_.insert(pending_.begin(), pending_.end());
        }
        pending_.clear();
        return ok;
    }
    bool Committed(const std::string& id) {
        const std::lock_guard lock(mutex_);
        return committed_.contains(id);
    }
    int Groups() {
        const std::lock_guard lock(mutex_);
        return groups_;
    }

  private:
    MachineStore& inner_;
    std::mutex mutex_;
    // Ids registered since the last EndGroup, which is the group still open.
    std::vector<std::string> pending_;
    // Ids whose group committed successfully; it only grows.
    std::set<std::string> committed_;
    // The number of EndGroup calls, which is the number of commits attempted.
    int groups_ = 0;
};

enum class Engine { Sqlite, Postgres };

class GroupCommitServer : public ::testing::TestWithParam<Engine> {};

std::string EngineName(const ::testing::TestParamInfo<Engine>& param) {
    return param.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupCommitServer,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), EngineName);

TEST_P(GroupCommitServer, ConcurrentRegistrationsAllCommitBeforeTheirAnswers) {
    // With SIGPIPE ignored, a write to a socket the peer closed returns an error instead of ending
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = vantoro::test::MakeTempDir("group-commit");
    std::string error;
    const auto certs = vantoro::test::MakeTestCerts(dir + "/certs", &error);
    ASSERT_TRUE(certs) << error;
    ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    std::unique_ptr<MachineStore> real;
    if (GetParam() == Engine::Sqlite) {
        auto opened = RegistrationStore::Open(dir + "/reg.db", error);
        ASSERT_TRUE(opened) << error;
        real = std::make_unique<RegistrationStore>(std::move(*opened));
    } else {
        vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
        ASSERT_TRUE(pg) << error;
        // A new database per run, so that All() at the end counts only this test's rows.
        const std::string conninfo = pg->NewDatabase(error);
        ASSERT_FALSE(conninfo.empty()) << error;
        real = PgStore::Open(conninfo, error);
        ASSERT_TRUE(real) << error;
    }
    // The server writes through Watched, while the final checks read real directly.
    Watched store(*real);
    Log log;
    ASSERT_TRUE(log.OpenFile(dir + "/server.log", error)) << error;
    RegServer server(log);
    ServerConfig config;
    // Port 0 lets the system choose a free port, which server.Port() reports afterwards.
    config.port = 0;
    config.certFile = certs->server.cert;
    config.keyFile = certs->server.key;
    config.threads = 2;
    ASSERT_TRUE(server.Listen(config, error)) << error;
    ASSERT_TRUE(server.Serve(store, error)) << error;

    constexpr int kClients = 24;
    std::vector<std::string> answers(kClients);
    // char rather than bool, because vector<bool> packs its elements into shared bits, and
    // concurrent writes to neighbouring elements from different threads would be a data race.
    std::vector<char> committedAtAnswer(kClients, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string id = "pc-" + std::to_string(i);
            const std::string body = "ID=" + id + "&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd1Ep0Ld0Of1Rz0U";
            const std::string url =
                "https://localhost:" + std::to_string(server.Port()) + "/wowinfo.php";
            // Start together, so that many arrive while a commit runs.
            ++ready;
            // Waits at most about 10 s (10000 sleeps of 1 ms) for all 24 clients to arrive, then
            // sends anyway.
            for (int spin = 0; spin < 10000 && ready.load() < kClients; ++spin) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const ExchangeResult r = SystemTransport().Exchange(
                std::u16string(url.begin(), url.end()),
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            // committed_ is filled only after the inner EndGroup returns, so a false reading here
            // means the answer reached the client before its commit was recorded.
            committedAtAnswer[i] = store.Committed(id) ? 1 : 0;
            answers[i] = r.status == ExchangeResult::Status::Completed
                             ? std::string(r.text.begin(), r.text.end())
                             : "(failed: " + r.error + ")";
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(answers[i], "Success") << i;
        EXPECT_TRUE(committedAtAnswer[i]) << i;
        EXPECT_TRUE(real->Find("pc-" + std::to_string(i))) << i;
    }
    // This only bounds the count at one group per client, since the scheduling decides how many
    // requests end up sharing a group.
    EXPECT_LE(store.Groups(), kClients);
    // Exactly 24 rows, with no extras left by retries or duplicates.
    EXPECT_EQ(real->All().size(), static_cast<std::size_t>(kClients));
    server.Stop();
}

// Runs one group whose commit the caller makes fail: two registrations, the withdrawal of
// "kept" (stored before) and a malformed form. Every change of it is answered with the
// failure and nothing of it is kept or told; returns the log's text.
std::string ExpectAFailedGroupKeepsNothing(MachineStore& store, const std::string& dir) {
    const std::string kap = "Kq7Wm3Xp9Lr2Tn5V";
    std::vector<std::string> told;
    // The listener captures the local told by reference, which is why it is cleared at 329 before
    // the function returns.
    store.SetChangeListener([&told](const std::string& id) { told.push_back(id); });
    std::string error;
    Log log;
    EXPECT_TRUE(log.OpenFile(dir + "/server.log", error)) << error;
    const struct {
        std::string body;
        int status;
        std::string text;
    } table[] = {
        {"ID=new-1&KAP=" + kap + "&WKP=Wd1Ep0Ld0Of1Rz0U", 500,
         "Server error: the registration was not stored"},
        {"ID=new-2&KAP=" + kap + "&WKP=Wd1Ep0Ld0Of1Rz0U", 500,
         "Server error: the registration was not stored"},
        {"RID=kept", 500, "Server error: the registration was not removed"},
        {"ID=&KAP=x", 400, ""},
    };
    std::vector<FormJob> jobs;
    std::vector<Answer> answers(std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        // Each answer callback writes to its own index, so answers stay matched to table rows in
        // whatever order they arrive.
        jobs.push_back({table[i].body, "127.0.0.1:9", "127.0.0.1",
                        [&answers, i](Answer a) { answers[i] = std::move(a); }});
    }
    // All four jobs are handled as one group, so the 500 answers come from the single failed
    // commit. The malformed form is still refused with 400, and its text is not checked because
    // the table leaves it empty.
    HandleFormGroup(jobs, store, log, nullptr);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(answers[i].status, table[i].status) << table[i].body;
        if (!table[i].text.empty()) {
            EXPECT_EQ(answers[i].text, table[i].text) << table[i].body;
        }
    }
    store.SetChangeListener({});
    EXPECT_TRUE(told.empty());
    // "kept" is still there, which shows the withdrawal was rolled back along with the two
    // registrations.
    EXPECT_TRUE(store.Find("kept"));
    EXPECT_FALSE(store.Find("new-1"));
    EXPECT_FALSE(store.Find("new-2"));
    std::ifstream in(dir + "/server.log");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("register id=\"new-1\" -> not stored: the commit failed:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("withdraw id=\"kept\" -> not removed: the commit failed:"),
              std::string::npos)
        << text;
    // Not a single "Success" in the log, so no change of the group was reported as done.
    EXPECT_EQ(text.find("Success"), std::string::npos) << text;
    return text;
}

// The SQLite store under the server's queue, a commit held in its sync (the slow part of a
// commit) while more forms arrive: all of those share the next commit, each answer leaves
// only after the commit holding its change, and what was answered is stored.
TEST(GroupCommitSqlite, FormsArrivingWhileACommitSyncsAllShareTheNextOne) {
    WalSyncHook hook;
    const std::string dir = vantoro::test::MakeTempDir("group-commit-held");
    std::string error;
    auto real = RegistrationStore::Open(dir + "/reg.db", error);
    ASSERT_TRUE(real) << error;
    Watched store(*real);
    Log log;
    ASSERT_TRUE(log.OpenFile(dir + "/server.log", error)) << error;

    constexpr int kForms = 40;
    struct Heard {
        std::string text;
        bool committed = false;
        bool afterRelease = false;
    };
    std::vector<Heard> heard(kForms);
    std::atomic<bool> released{false};
    {
        // A single store thread, so a held commit blocks everything queued behind it.
        boost::asio::thread_pool storeThread(1);
        FormQueue queue(storeThread, store, log, nullptr);
        const auto submit = [&](int i) {
            const std::string id = "held-" + std::to_string(i);
            queue.Submit({"ID=" + id + "&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd1Ep0Ld0Of1Rz0U", "127.0.0.1:1",
                          "127.0.0.1", [&, i, id](Answer a) {
                              heard[i].text = a.text;
                              heard[i].committed = store.Committed(id);
                              heard[i].afterRelease = released.load();
                          }});
        };
        // The first commit blocks in its sync, and WaitUntilHeld confirms it is stuck there before
        // the other 39 forms are submitted.
        hook.HoldNext();
        submit(0);
        ASSERT_TRUE(hook.WaitUntilHeld(std::chrono::seconds(30)));
        for (int i = 1; i < kForms; ++i) {
            submit(i);
        }
        // Set before Release, so any callback that runs after the held commit finishes sees true.
        // An answer sent before the commit completed would record false.
        released = true;
        hook.Release();
        // Waits for the queued work to finish. The block then ends, destroying the queue before
        // heard is read.
        storeThread.join();
    }
    for (int i = 0; i < kForms; ++i) {
        EXPECT_EQ(heard[i].text, "Success") << i;
        EXPECT_TRUE(heard[i].committed) << i;
        EXPECT_TRUE(heard[i].afterRelease) << i;
        EXPECT_TRUE(real->Find("held-" + std::to_string(i))) << i;
    }
    // The held one's commit, then one for everything that queued behind it.
    EXPECT_EQ(store.Groups(), 2);
    // At least two syncs are expected for the two groups.
    EXPECT_GE(hook.Synced(), 2);
}

// A commit whose sync fails answers every change of its group with the failure; nothing
// of the group is kept or told, and the store works again once the disk does.
TEST(GroupCommitSqlite, ACommitWhoseSyncFailsFailsTheWholeGroup) {
    WalSyncHook hook;
    const std::string dir = vantoro::test::MakeTempDir("group-commit-sync-fails");
    std::string error;
    auto store = RegistrationStore::Open(dir + "/reg.db", error);
    ASSERT_TRUE(store) << error;
    const std::string body = "ID=new-1&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd1Ep0Ld0Of1Rz0U";
    // "kept" is stored while syncs still work, giving the failed group a row to withdraw.
    ASSERT_EQ(
        store->Register(Reg("kept", "Kq7Wm3Xp9Lr2Tn5V", "Wd1Ep0Ld0Of1Rz0U", std::nullopt), error),
        MachineStore::Outcome::Stored)
        << error;
    // From here every sync fails until the call at 415.
    hook.FailSyncs(true);
    ExpectAFailedGroupKeepsNothing(*store, dir);
    hook.FailSyncs(false);

    // The same connection goes on once syncs work again.
    std::vector<std::string> told;
    store->SetChangeListener([&told](const std::string& id) { told.push_back(id); });
    Log log;
    ASSERT_TRUE(log.OpenFile(dir + "/server.log", error)) << error;
    // The same store object takes a new registration once syncs succeed again, and its listener is
    // told exactly "new-1".
    EXPECT_EQ(HandleForm(body, "127.0.0.1:9", *store, log, nullptr, "127.0.0.1").text, "Success");
    EXPECT_TRUE(store->Find("new-1"));
    EXPECT_EQ(told, std::vector<std::string>{"new-1"});
    store->SetChangeListener({});
}

// A commit PostgreSQL refuses (here a deferred check that fails only at COMMIT) fails
// every form of the group with the refusal, and nothing of it is kept or told.
TEST(GroupCommitPostgres, ACommitTheDatabaseRefusesFailsTheWholeGroup) {
    std::string error;
    vantoro::test::PgTestServer* pg = vantoro::test::PgTestServer::Shared(error);
    ASSERT_TRUE(pg) << error;
    const std::string conninfo = pg->NewDatabase(error);
    ASSERT_FALSE(conninfo.empty()) << error;
    auto store = PgStore::Open(conninfo, error);
    ASSERT_TRUE(store) << error;
    const std::string kap = "Kq7Wm3Xp9Lr2Tn5V";
    ASSERT_EQ(store->Register(Reg("kept", kap, "Wd1Ep0Ld0Of1Rz0U", std::nullopt), error),
              MachineStore::Outcome::Stored);
    {
        // A separate connection adds the trigger, so the store's own session is left alone.
        UniquePtrWith<PGconn, PQfinish> admin(PQconnectdb(conninfo.c_str()));
        ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
        // Because the trigger is deferred, each INSERT of a registration and the DELETE of the
        // withdrawal succeed, and the exception is raised only at COMMIT. The failure therefore
        // comes from EndGroup, not from any single change.
        UniquePtrWith<PGresult, PQclear> made(PQexec(
            admin.get(),
            "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
            " $$ BEGIN RAISE EXCEPTION 'quota of the tablespace reached'; END $$;"
            "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT OR DELETE ON registrations"
            " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()"));
        ASSERT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(admin.get());
    }
    const std::string dir = vantoro::test::MakeTempDir("group-commit-refused");
    const std::string text = ExpectAFailedGroupKeepsNothing(*store, dir);
    // The log carries the database's own message for the refused commit.
    EXPECT_NE(text.find("quota of the tablespace reached"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantoro::regserver::test
