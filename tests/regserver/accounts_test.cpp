// Operator accounts on their own: TOTP codes against the published vectors, the step window
// and reuse, Argon2id logins on both store engines, the earlier console password brought in
// as "admin" and rehashed, and the console's named login with its second factor.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "regserver/accounts/accounts.h"
#include "regserver/accounts/password.h"
#include "regserver/accounts/totp.h"
#include "regserver/console/console.h"
#include "regserver/pg/operator_store_pg.h"
#include "regserver/store/operator_store_sqlite.h"
#include "tests/regserver/memory_operator_store.h"
#include "tests/support/pg_server.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

// --- TOTP ------------------------------------------------------------------------------

TEST(Totp, MatchesThePublishedSha1Vectors) {
    // The key goes to TotpCode as raw bytes; Base32 appears only when a secret is shown in a URI,
    // as the next test checks.
    const std::string key = "12345678901234567890";
    struct Case {
        std::int64_t time;
        std::string code;
    };
    // Times are Unix seconds and codes are eight digits. The largest time, 20000000000, does not
    // fit in 32 bits, which is why the field is std::int64_t.
    const std::vector<Case> cases = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const Case& c : cases) {
        // With no digit count TotpCode gives six digits. For example, 94287082 at eight digits
        // becomes 287082, which is c.code.substr(2).
        EXPECT_EQ(TotpCode(key, c.time, 8), c.code) << c.time;
        // Six digits are the last six of the same number.
        EXPECT_EQ(TotpCode(key, c.time), c.code.substr(2)) << c.time;
    }
}

// MatchTotp returns the step whose code matched, or nullopt if none did. It looks one 30-second
// step on each side of now and no further.
TEST(Totp, AcceptsTheStepBeforeAndAfterAndNothingFurther) {
    const std::string key = "12345678901234567890";
    // Worked numbers: 1800000015 / 30 = 60000000 with 15 s left over. So now - 30 falls in step
    // 59999999 and now + 30 in step 60000001, while now ± 60 lands two steps away and is refused.
    const std::int64_t now = 1'800'000'015;  // inside step 60'000'000
    const std::int64_t step = now / 30;
    struct Case {
        std::int64_t codeTime;
        std::optional<std::int64_t> step;
    };
    const std::vector<Case> cases = {
        {now - 60, std::nullopt}, {now - 30, step - 1},     {now, step},
        {now + 30, step + 1},     {now + 60, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchTotp(key, TotpCode(key, c.codeTime), now), c.step) << c.codeTime;
    }
    const std::string right = TotpCode(key, now);
    // An empty code, a five-digit prefix, a seven-digit code and a code made from another key must
    // all be refused.
    for (const std::string& bad : {std::string(), right.substr(0, 5), right + "0",
                                   std::string(TotpCode("another key 12345678", now))}) {
        EXPECT_FALSE(MatchTotp(key, bad, now)) << bad;
    }
    // An empty key matches nothing, even when it is given the code made from the real key.
    EXPECT_FALSE(MatchTotp("", right, now));
}

// Base32 has no '=' padding: 1 byte gives 2 characters, 5 bytes give 8, and 6 bytes ("foobar")
// give 10.
TEST(Totp, SecretsAreBase32InTheUriAndFresh) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {{"", ""},
                                     {"f", "MY"},
                                     {"fo", "MZXQ"},
                                     {"foo", "MZXW6"},
                                     {"foob", "MZXW6YQ"},
                                     {"fooba", "MZXW6YTB"},
                                     {"foobar", "MZXW6YTBOI"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Base32(c.in), c.out) << c.in;
    }
    // The label is issuer:name, and the secret parameter carries the Base32 form of the raw
    // secret.
    EXPECT_EQ(TotpUri("alice", "foobar"),
              "otpauth://totp/VantoroSample:alice?secret=MZXW6YTBOI&issuer=VantoroSample");
    // Secrets are 20 raw bytes, which is 160 bits and so 160 / 5 = 32 Base32 characters. Two draws
    // in a row must differ.
    const std::string a = NewTotpSecret();
    const std::string b = NewTotpSecret();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(Base32(a).size(), 32u);
    EXPECT_NE(a, b);
}

// --- logins, on both engines -------------------------------------------------------------

struct Engine {
    // Only the sqlite opener uses the directory. The memory and postgresql openers ignore it and
    // still return an empty store.
    std::string name;
    std::function<std::unique_ptr<OperatorStore>(const std::string& dir)> open;
};

// Each login test loops over these three engines, so every store behaviour is checked the same way
// on each of them.
std::vector<Engine> Engines() {
    return {
        {"memory",
         [](const std::string&) -> std::unique_ptr<OperatorStore> {
             return std::make_unique<test::MemoryOperatorStore>();
         }},
        {"sqlite",
         [](const std::string& dir) -> std::unique_ptr<OperatorStore> {
             std::string error;
             // The database sits at dir/r.db. Each test removes that file before opening, so
             // sqlite also starts empty on every pass.
             auto store = SqliteOperatorStore::Open(dir + "/r.db", error);
             EXPECT_TRUE(store) << error;
             // Open yields an optional-like value, and a failure has already been reported by the
             // EXPECT above. The store is moved onto the heap so the caller can hold it as an
             // OperatorStore.
             return store ? std::make_unique<SqliteOperatorStore>(std::move(*store)) : nullptr;
         }},
        // A fresh database at each open, as the others start empty.
        {"postgresql",
         [](const std::string&) -> std::unique_ptr<OperatorStore> {
             std::string error;
             // One server is shared by all tests, and each open asks it for a new database. An
             // empty conninfo means that step failed, and error then says why.
             vantoro::test::PgTestServer* server = vantoro::test::PgTestServer::Shared(error);
             const std::string conninfo = server ? server->NewDatabase(error) : std::string();
             auto store = conninfo.empty() ? nullptr : PgOperatorStore::Open(conninfo, error);
             EXPECT_TRUE(store) << error;
             return store;
         }},
    };
}

// Each test gets its own mkdtemp directory, which is removed with everything in it afterwards.
// Removal errors are ignored so teardown cannot fail a test.
class Accounts : public ::testing::Test {
  protected:
    Accounts() {
        char pattern[] = "/tmp/vantoro-accounts-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    ~Accounts() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

// This builds a stored operator with a real Argon2id hash of the password. If hashing fails the
// hash is left empty, and createdAt is fixed for repeatable stores.
StoredOperator Operator(const std::string& name, const std::string& password) {
    StoredOperator op;
    op.name = name;
    op.passwordHash = HashPassword(password).value_or("");
    op.createdAt = 1'800'000'000;
    return op;
}

TEST_F(Accounts, StoreKeepsOperatorsByNameOnEitherEngine) {
    for (const Engine& engine : Engines()) {
        SCOPED_TRACE(engine.name);
        std::filesystem::remove_all(dir + "/r.db");
        auto store = engine.open(dir);
        ASSERT_TRUE(store);
        std::string error;
        // The fifth field is createdAt, as the later check that all[1].createdAt is 7 shows.
        StoredOperator bob{"bob", "$argon2id$x", "", 0, 7};
        StoredOperator alice{"alice", "$argon2id$y", "", 0, 8};
        EXPECT_EQ(store->AddOperator(bob, error), OperatorStore::Change::Done);
        EXPECT_EQ(store->AddOperator(alice, error), OperatorStore::Change::Done);
        // Adding a name that already exists reports Exists and keeps the first record.
        EXPECT_EQ(store->AddOperator(bob, error), OperatorStore::Change::Exists);
        const auto all = store->Operators();
        ASSERT_EQ(all.size(), 2u);
        // Operators() is ordered by name: alice comes first although bob was added first.
        EXPECT_EQ(all[0].name, "alice");
        EXPECT_EQ(all[1].createdAt, 7);
        // The secret starts with a NUL byte, and all 7 bytes must survive the store. A
        // NUL-terminated copy would lose them.
        EXPECT_EQ(store->SaveOperatorTotp("bob", std::string("\0secret", 7), error),
                  OperatorStore::Change::Done);
        EXPECT_EQ(store->FindOperator("bob")->totpSecret, std::string("\0secret", 7));
        // A step is claimed only if it is above the last one claimed. Claiming 10 again or the
        // lower 9 gives Exists, and so does an operator that does not exist.
        EXPECT_EQ(store->ClaimTotpStep("bob", 10, error), OperatorStore::Change::Done);
        EXPECT_EQ(store->ClaimTotpStep("bob", 10, error), OperatorStore::Change::Exists);
        EXPECT_EQ(store->ClaimTotpStep("bob", 9, error), OperatorStore::Change::Exists);
        EXPECT_EQ(store->ClaimTotpStep("nobody", 11, error), OperatorStore::Change::Exists);
        // Clearing the secret also resets the last claimed step to 0.
        EXPECT_EQ(store->SaveOperatorTotp("bob", "", error), OperatorStore::Change::Done);
        EXPECT_EQ(store->FindOperator("bob")->totpSecret, "");
        EXPECT_EQ(store->FindOperator("bob")->totpLastStep, 0);
        EXPECT_EQ(store->SaveOperatorPassword("alice", "$argon2id$z", error),
                  OperatorStore::Change::Done);
        EXPECT_EQ(store->FindOperator("alice")->passwordHash, "$argon2id$z");
        // Changing the password of an unknown operator reports Absent, and nothing is created.
        EXPECT_EQ(store->SaveOperatorPassword("carol", "h", error), OperatorStore::Change::Absent);
        // A second removal finds nothing and reports Absent.
        EXPECT_EQ(store->RemoveOperator("alice", error), OperatorStore::Change::Done);
        EXPECT_EQ(store->RemoveOperator("alice", error), OperatorStore::Change::Absent);
        EXPECT_FALSE(store->FindOperator("alice"));
    }
}

// The stamp a console session is held to: new with the account, a new password or second
// factor; the same through a rehash of the same password and a code's use.
TEST_F(Accounts, TheStampChangesWithThePasswordTheSecondFactorAndTheAccount) {
    for (const Engine& engine : Engines()) {
        SCOPED_TRACE(engine.name);
        std::filesystem::remove_all(dir + "/r.db");
        auto store = engine.open(dir);
        ASSERT_TRUE(store);
        std::string error;
        // A removed operator reads as "(gone)". That is one more value the set below must not have
        // seen before.
        const auto stamp = [&] {
            const auto op = store->FindOperator("bob");
            return op ? op->stamp : std::string("(gone)");
        };
        ASSERT_EQ(store->AddOperator({"bob", "$argon2id$x", "", 0, 7}, error),
                  OperatorStore::Change::Done);
        // The set holds every stamp seen so far. changes() fails both when the stamp stays the
        // same and when it returns to an earlier value.
        std::set<std::string> seen = {stamp()};
        EXPECT_FALSE(stamp().empty());
        const auto changes = [&](const char* what) {
            const std::string now = stamp();
            EXPECT_TRUE(seen.insert(now).second) << what << ": the stamp stayed " << now;
        };
        ASSERT_EQ(store->SaveOperatorPassword("bob", "$argon2id$y", error),
                  OperatorStore::Change::Done);
        changes("new password");
        ASSERT_EQ(store->SaveOperatorTotp("bob", "secret", error), OperatorStore::Change::Done);
        changes("second factor set");
        const std::string before = stamp();
        // Claiming a code's step and rehashing the same password must both keep the current stamp.
        EXPECT_EQ(store->ClaimTotpStep("bob", 5, error), OperatorStore::Change::Done);
        // ReplaceOperatorHash swaps the hash only while the stored hash still equals the expected
        // one, so it acts as a compare-and-swap.
        EXPECT_EQ(store->ReplaceOperatorHash("bob", "$argon2id$y", "$argon2id$y2", error),
                  OperatorStore::Change::Done);
        EXPECT_EQ(store->FindOperator("bob")->passwordHash, "$argon2id$y2");
        EXPECT_EQ(stamp(), before) << "a code's use and a rehash keep the sessions";
        // Only while the hash is still the one that was checked.
        EXPECT_EQ(store->ReplaceOperatorHash("bob", "$argon2id$y", "$argon2id$y3", error),
                  OperatorStore::Change::Absent);
        // The failed swap left the newer hash in place.
        EXPECT_EQ(store->FindOperator("bob")->passwordHash, "$argon2id$y2");
        ASSERT_EQ(store->SaveOperatorTotp("bob", "", error), OperatorStore::Change::Done);
        changes("second factor off");
        ASSERT_EQ(store->RemoveOperator("bob", error), OperatorStore::Change::Done);
        // A removed account added back under the same name and hash still gets a stamp never seen
        // before. A session from before the removal therefore cannot come back to life.
        ASSERT_EQ(store->AddOperator({"bob", "$argon2id$y2", "", 0, 7}, error),
                  OperatorStore::Change::Done);
        changes("removed and added again");
    }
}

// The cases run in order against one store, so each verdict depends on the steps claimed by the
// cases before it.
TEST_F(Accounts, PasswordAndCodeAreCheckedAndACodeServesOnce) {
    const std::int64_t now = 1'800'000'015;
    for (const Engine& engine : Engines()) {
        SCOPED_TRACE(engine.name);
        std::filesystem::remove_all(dir + "/r.db");
        auto store = engine.open(dir);
        ASSERT_TRUE(store);
        std::string error;
        ASSERT_EQ(store->AddOperator(Operator("alice", "pass one"), error),
                  OperatorStore::Change::Done);
        ASSERT_EQ(store->AddOperator(Operator("bob", "pass two"), error),
                  OperatorStore::Change::Done);
        const std::string key = NewTotpSecret();
        ASSERT_EQ(store->SaveOperatorTotp("bob", key, error), OperatorStore::Change::Done);
        struct Case {
            std::string name;
            std::string password;
            std::string code;
            LoginVerdict verdict;
        };
        // Wrong passwords are checked before codes. The wrong-password case with the current code
        // claims nothing, since that same code is accepted later. now - 90 is three steps back,
        // outside the window. After step S is taken, S - 1 counts as reused while S + 1 is
        // accepted.
        const std::vector<Case> cases = {
            {"alice", "pass one", "", LoginVerdict::Accepted},
            {"alice", "pass two", "", LoginVerdict::WrongPassword},
            {"carol", "pass one", "", LoginVerdict::WrongPassword},
            {"alice one", "pass one", "", LoginVerdict::WrongPassword},
            {"bob", "pass two", "", LoginVerdict::WrongCode},
            {"bob", "pass one", TotpCode(key, now), LoginVerdict::WrongPassword},
            {"bob", "pass two", TotpCode(key, now - 90), LoginVerdict::WrongCode},
            {"bob", "pass two", TotpCode(key, now), LoginVerdict::Accepted},
            {"bob", "pass two", TotpCode(key, now), LoginVerdict::CodeReused},
            // An older step's code, still in the window, after a newer one was taken.
            {"bob", "pass two", TotpCode(key, now - 30), LoginVerdict::CodeReused},
            {"bob", "pass two", TotpCode(key, now + 30), LoginVerdict::Accepted},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(CheckLogin(*store, c.name, c.password, c.code, now), c.verdict)
                << c.name << " / " << c.password << " / " << c.code;
        }
    }
}

TEST_F(Accounts, TheEarlierConsolePasswordBecomesAdminAndIsRehashedOnLogin) {
    // sodium_init returns 1 when libsodium was already set up and -1 on failure, so any result of
    // 0 or more is fine.
    ASSERT_GE(sodium_init(), 0);
    // A hash as an earlier version could have made it, at other costs than today's.
    std::vector<char> old(crypto_pwhash_STRBYTES);
    // The costs are opslimit 10 and memlimit 8u << 20 = 8388608 bytes. They differ from today's
    // costs, so PasswordNeedsRehash must report true.
    ASSERT_EQ(crypto_pwhash_str_alg(old.data(), "old secret", 10, 1, 8u << 20,
                                    crypto_pwhash_ALG_ARGON2ID13),
              0);
    // crypto_pwhash_str_alg writes a NUL-terminated string into the buffer, so it is copied up to
    // the first NUL.
    const std::string oldHash(old.data());
    ASSERT_TRUE(PasswordNeedsRehash(oldHash));
    // Through the file the server reads, as the old `passwd` wrote it.
    const std::string file = PasswordFileFor(dir + "/r.db");
    std::string error;
    ASSERT_TRUE(WritePasswordFile(file, oldHash, error)) << error;
    const auto read = ReadPasswordFile(file, error);
    ASSERT_TRUE(read) << error;
    for (const Engine& engine : Engines()) {
        SCOPED_TRACE(engine.name);
        std::filesystem::remove_all(dir + "/r.db");
        auto store = engine.open(dir);
        ASSERT_TRUE(store);
        // The import creates the operator "admin" with the old hash unchanged and the given
        // creation time.
        ASSERT_TRUE(ImportConsolePassword(*store, *read, 1'800'000'000, error)) << error;
        EXPECT_EQ(store->FindOperator("admin")->passwordHash, oldHash);
        // Only ever into an empty store: a second start changes nothing.
        EXPECT_FALSE(ImportConsolePassword(*store, "$argon2id$other", 1'800'000'001, error));
        EXPECT_EQ(store->Operators().size(), 1u);
        // A refused login leaves the hash alone; only a successful one rehashes.
        EXPECT_EQ(CheckLogin(*store, "admin", "wrong", "", 0), LoginVerdict::WrongPassword);
        EXPECT_EQ(store->FindOperator("admin")->passwordHash, oldHash);
        // The accepted login replaces the old-cost hash with a fresh one. That new hash needs no
        // rehash and still verifies "old secret", so the next login is accepted too.
        EXPECT_EQ(CheckLogin(*store, "admin", "old secret", "", 0), LoginVerdict::Accepted);
        const std::string fresh = store->FindOperator("admin")->passwordHash;
        EXPECT_NE(fresh, oldHash);
        EXPECT_FALSE(PasswordNeedsRehash(fresh));
        EXPECT_TRUE(VerifyPassword(fresh, "old secret"));
        EXPECT_EQ(CheckLogin(*store, "admin", "old secret", "", 0), LoginVerdict::Accepted);
    }
    EXPECT_TRUE(std::filesystem::exists(file));  // left in place
}

// --- the console with named operators ------------------------------------------------------

constexpr const char* kWrong = "Wrong name, password or code (a code serves only once).";

// The store holds alice (no second factor), bob (TOTP with key) and admin. The unnamed ports
// prefix their records with "unnamed", so a test would notice if the console used them instead of
// the named operator ports.
class OperatorConsole : public ::testing::Test {
  protected:
    OperatorConsole() {
        std::string error;
        store.AddOperator(Operator("alice", "pass one"), error);
        store.AddOperator(Operator("bob", "pass two"), error);
        store.SaveOperatorTotp("bob", key, error);
        store.AddOperator(Operator("admin", "admin pass"), error);
        // The machine list always holds the single machine "desk".
        ports.machines = [](const std::string& prefix, std::size_t page) {
            MachineStatus m;
            m.id = "desk";
            return std::optional(SelectMachines(std::vector<MachineStatus>{m}, prefix, page));
        };
        ports.wake = [this](const std::string& id) {
            woken.push_back("unnamed " + id);
            return WakeOutcome{};
        };
        // Both the wall clock and checkLogin read the field now, so a test moves time forward just
        // by changing it.
        ports.wallClock = [this] { return now; };
        ports.steadyClock = [] { return std::chrono::steady_clock::now(); };
        ports.audit = [this](const std::string& action, const std::string&) {
            audited.push_back("unnamed " + action);
        };
        OperatorPorts ops;
        ops.checkLogin = [this](const std::string& name, const std::string& password,
                                const std::string& code, std::string& stamp) {
            // The console's stamp string is handed to CheckLogin by pointer.
            return CheckLogin(store, name, password, code, now, &stamp);
        };
        // beforeRead runs first so a test can stall this read. A removed operator yields nullopt.
        ops.operatorStamp = [this](const std::string& name) -> std::optional<std::string> {
            if (beforeRead) {
                beforeRead();
            }
            const auto op = store.FindOperator(name);
            return op ? std::optional(op->stamp) : std::nullopt;
        };
        ops.operatorExists = [this](const std::string& name) {
            // An empty name asks whether any operator exists at all; once none is left the console
            // answers 503.
            return name.empty() ? !store.Operators().empty() : store.FindOperator(name).has_value();
        };
        ops.wakeAs = [this](const std::string& id, const std::string& who) {
            woken.push_back(who + " " + id);
            return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt, "sent"};
        };
        ops.auditAs = [this](const std::string& who, const std::string& action,
                             const std::string& detail) {
            audited.push_back(who + " " + action + " " + detail);
        };
        AdminOptions options;
        // With no delay after a refused login the tests stay fast. The last test builds its own
        // console with a 1 s delay.
        options.failureDelay = 0ms;
        console =
            std::make_unique<AdminConsole>(io.get_executor(), std::nullopt, log, ports, options);
        console->UseOperators(ops);
    }

    // The request carries the current cookie, a form content type and the remote address
    // 127.0.0.1. The answer comes through the callback, so the loop runs until it arrives.
    AdminResponse Send(const std::string& target, const std::string& body,
                       const std::string& method = "POST") {
        AdminRequest request{method, target,     cookie, "application/x-www-form-urlencoded",
                             body,   "127.0.0.1"};
        std::optional<AdminResponse> answer;
        console->Handle(request, [&](AdminResponse r) { answer = std::move(r); });
        return Await(answer);
    }

    // Runs the loop until `answer` comes, for at most 20 s.
    AdminResponse Await(std::optional<AdminResponse>& answer) {
        // restart is needed because an earlier run may have left the context stopped. The work
        // guard keeps run_one_for from returning at once while work is pending elsewhere, and the
        // 50 ms slices let the deadline be checked.
        io.restart();
        const auto guard = boost::asio::make_work_guard(io);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!answer && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(50ms);
        }
        EXPECT_TRUE(answer.has_value());
        // After a timeout this returns an empty response, so the test fails through EXPECTs
        // instead of throwing.
        return answer.value_or(AdminResponse{});
    }

    // This keeps only the name=value part of Set-Cookie, before the first ';'. Any answer other
    // than 303 yields an empty string.
    std::string LogIn(const std::string& body) {
        const AdminResponse r = Send("/admin/login", body);
        const std::string set = r.Header("Set-Cookie");
        return r.status == 303 ? set.substr(0, set.find(';')) : std::string();
    }

    // This takes the 64 characters after the csrf field on the main page. If the login form came
    // back instead the result is empty, so a length of 64 means the session is still logged in.
    std::string Csrf() {
        const std::string page = Send("/admin/", "", "GET").body;
        const std::string field = "name=\"csrf\" value=\"";
        const std::size_t at = page.find(field);
        return at == std::string::npos ? "" : page.substr(at + field.size(), 64);
    }

    test::MemoryOperatorStore store;
    const std::string key = "12345678901234567890";
    // This falls in TOTP step 60000000, as 1800000015 / 30 shows.
    std::int64_t now = 1'800'000'015;
    boost::asio::io_context io;
    Log log;
    AdminPorts ports;
    std::unique_ptr<AdminConsole> console;
    std::string cookie;
    std::vector<std::string> woken;
    std::vector<std::string> audited;
    // What a read of an operator's stamp does before it reaches the store.
    std::function<void()> beforeRead;
};

TEST_F(OperatorConsole, LoginAsksForTheNameAndTheCodeOfThoseWhoHaveOne) {
    const std::string form = Send("/admin/", "", "GET").body;
    for (const char* field : {"name=\"name\"", "name=\"password\"", "name=\"code\""}) {
        EXPECT_NE(form.find(field), std::string::npos) << field;
    }
    struct Case {
        std::string body;
        unsigned status;
        std::string message;
    };
    const std::string code = TotpCode(key, now);
    // The cases run in order, so the sixth case repeats the fifth's code and is refused as reused.
    // now + 90 is three steps ahead. A body with no name is judged as admin, so alice's password
    // fails for it.
    const std::vector<Case> cases = {
        {"name=alice&password=pass+two", 403, kWrong},
        {"name=nobody&password=pass+one", 403, kWrong},
        {"name=bob&password=pass+two", 403, kWrong},
        {"name=bob&password=pass+two&code=" + TotpCode(key, now + 90), 403, kWrong},
        {"name=bob&password=pass+two&code=" + code, 303, ""},
        {"name=bob&password=pass+two&code=" + code, 403, kWrong},
        {"name=alice&password=pass+one&code=", 303, ""},
        // No name at all, as scripts for the single password send: the operator admin.
        {"password=pass+one", 403, kWrong},
        {"password=admin+pass", 303, ""},
    };
    for (const Case& c : cases) {
        const AdminResponse r = Send("/admin/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.Header("Set-Cookie").starts_with(std::string(kSessionCookie) + "="),
                  c.status == 303)
            << c.body;
        if (!c.message.empty()) {
            EXPECT_NE(r.body.find(c.message), std::string::npos) << c.body << r.body;
        }
    }
    // Every refusal shows the same kWrong page, but the audit records the real reason. Nameless
    // attempts are recorded as admin.
    const std::vector<std::string> want = {
        "alice login refused from 127.0.0.1: wrong password",
        "nobody login refused from 127.0.0.1: wrong password",
        "bob login refused from 127.0.0.1: wrong or missing code",
        "bob login refused from 127.0.0.1: wrong or missing code",
        "bob login from 127.0.0.1",
        "bob login refused from 127.0.0.1: code used already",
        "alice login from 127.0.0.1",
        "admin login refused from 127.0.0.1: wrong password",
        "admin login from 127.0.0.1",
    };
    EXPECT_EQ(audited, want);
}

// The wake and logout in the first session are recorded under alice. After her account is removed,
// her second session's valid CSRF token still gets 403 and no wake.
TEST_F(OperatorConsole, WakesAndLogoutsGoUnderTheOperatorsNameAndRemovalEndsTheSession) {
    cookie = LogIn("name=alice&password=pass+one");
    ASSERT_FALSE(cookie.empty());
    std::string csrf = Csrf();
    ASSERT_EQ(csrf.size(), 64u);
    EXPECT_EQ(Send("/admin/wake", "csrf=" + csrf + "&id=6465736b").status, 303u);
    EXPECT_EQ(Send("/admin/logout", "csrf=" + csrf).status, 303u);
    cookie = LogIn("name=alice&password=pass+one");
    ASSERT_FALSE(cookie.empty());
    csrf = Csrf();
    ASSERT_EQ(csrf.size(), 64u);
    std::string error;
    ASSERT_EQ(store.RemoveOperator("alice", error), OperatorStore::Change::Done);
    EXPECT_EQ(Send("/admin/wake", "csrf=" + csrf + "&id=6465736b").status, 403u);
    EXPECT_EQ(woken, std::vector<std::string>{"alice desk"});
    ASSERT_GE(audited.size(), 3u);
    EXPECT_EQ(audited[1], "alice logout from 127.0.0.1");
    // With nobody left the console says how to add one.
    ASSERT_EQ(store.RemoveOperator("bob", error), OperatorStore::Change::Done);
    ASSERT_EQ(store.RemoveOperator("admin", error), OperatorStore::Change::Done);
    cookie.clear();
    const AdminResponse r = Send("/admin/", "", "GET");
    // With no operator left the console refuses with 503 and names the command that adds one.
    EXPECT_EQ(r.status, 503u);
    EXPECT_NE(r.body.find("vantoro-regserver operator add NAME"), std::string::npos);
}

// A logged-in request reads its operator's account off the event loop: while the store
// stalls (a database in an outage) the loop goes on, and the read, once it comes, judges
// the request as before: a password changed meanwhile ends the session.
TEST_F(OperatorConsole, AStalledAccountReadLeavesTheLoopFreeAndStillEndsSessions) {
    // A stalled read must not block the loop. Its result, once it arrives, must still decide the
    // request.
    cookie = LogIn("name=alice&password=pass+one");
    ASSERT_FALSE(cookie.empty());
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "password changed during the read" : "unchanged");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> gaveUp{false};
        // The hook blocks for up to 10 s until release. If Handle did the read on this thread it
        // would return only after that wait, with gaveUp already set.
        beforeRead = [&] { gaveUp = released.wait_for(10s) != std::future_status::ready; };
        std::optional<AdminResponse> answer;
        console->Handle(AdminRequest{"GET", "/admin/", cookie, "", "", "127.0.0.1"},
                        [&](AdminResponse r) { answer = std::move(r); });
        EXPECT_FALSE(gaveUp) << "the account was read on the loop";
        EXPECT_FALSE(answer.has_value());
        // Meanwhile the loop answers others.
        const std::string mine = std::exchange(cookie, std::string());
        EXPECT_EQ(Send("/admin/app.css", "", "GET").status, 200u);
        cookie = mine;
        if (changed) {
            std::string error;
            // The password changes while the read is held back, so the read that follows must see
            // the new stamp.
            ASSERT_EQ(store.SaveOperatorPassword("alice", *HashPassword("pass four"), error),
                      OperatorStore::Change::Done)
                << error;
        }
        release.set_value();
        const AdminResponse r = Await(answer);
        EXPECT_FALSE(gaveUp);
        EXPECT_EQ(r.status, 200u);
        // A changed password brings back the login form. An unchanged one gives the main page
        // listing desk.
        const bool loginForm = r.body.find("name=\"password\"") != std::string::npos;
        EXPECT_EQ(loginForm, changed) << r.body;
        EXPECT_EQ(r.body.find("desk") != std::string::npos, !changed);
    }
    // The hook captured this loop's locals, so it is cleared before they go out of scope.
    beforeRead = nullptr;
}

// Every session of an account ends when its password, its second factor or the account
// itself changes, as `operator passwd`, `totp --off` and `remove` (other processes) do to
// the store; a code's use, another login and another account's change end none.
TEST_F(OperatorConsole, ChangesToAnAccountEndEachOfItsSessions) {
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    std::string error;
    const std::vector<Change> changes = {
        {"a new password",
         [&] { store.SaveOperatorPassword("bob", *HashPassword("pass three"), error); }},
        {"second factor off", [&] { store.SaveOperatorTotp("bob", "", error); }},
        {"removed", [&] { store.RemoveOperator("bob", error); }},
    };
    // After the first change bob's password is "pass three", and the end of each round updates the
    // form value to match.
    std::string password = "pass+two";
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // Once the second factor is off, the code is sent empty.
        const std::string code =
            store.FindOperator("bob")->totpSecret.empty() ? "" : TotpCode(key, now);
        const std::string first = LogIn("name=bob&password=" + password + "&code=" + code);
        ASSERT_FALSE(first.empty());
        now += 30;  // a second login with the next code: the step's claim ends nothing
        const std::string secondCode =
            store.FindOperator("bob")->totpSecret.empty() ? "" : TotpCode(key, now);
        const std::string second = LogIn("name=bob&password=" + password + "&code=" + secondCode);
        ASSERT_FALSE(second.empty());
        const std::string alice = LogIn("name=alice&password=pass+one");
        ASSERT_FALSE(alice.empty());
        // All three sessions must be valid before the store changes.
        for (const std::string& session : {first, second, alice}) {
            cookie = session;
            EXPECT_EQ(Csrf().size(), 64u) << "logged in before the change";
        }
        // The change goes straight to the store, as another process would make it, and not through
        // the console.
        change.make();
        for (const std::string& session : {first, second}) {
            cookie = session;
            const AdminResponse r = Send("/admin/", "", "GET");
            EXPECT_NE(r.body.find("name=\"password\""), std::string::npos)
                << "the login form again";
            // An ended session gets 401 from the rows endpoint.
            EXPECT_EQ(Send("/admin/rows", "", "GET").status, 401u);
        }
        cookie = alice;
        EXPECT_EQ(Csrf().size(), 64u) << "another operator's session goes on";
        password = "pass+three";
        // Each round takes two steps, so this moves to a fresh one. Round one uses steps 60000000
        // and 60000001, and the next round's first login uses 60000002, so no code counts as
        // reused.
        now += 30;
    }
}

// A wrong password and a wrong (or missing) code get the same answer, after the same wait.
TEST_F(OperatorConsole, AWrongPasswordAndAWrongCodeAnswerAlike) {
    // This console replaces the fixture's one with a 1 s failure delay. operatorExists always
    // answers yes, so an unknown name is also judged by checkLogin.
    AdminOptions options;
    options.failureDelay = 1s;
    console = std::make_unique<AdminConsole>(io.get_executor(), std::nullopt, log, ports, options);
    OperatorPorts ops;
    ops.checkLogin = [this](const std::string& name, const std::string& password,
                            const std::string& code, std::string& stamp) {
        return CheckLogin(store, name, password, code, now, &stamp);
    };
    ops.operatorExists = [](const std::string&) { return true; };
    console->UseOperators(ops);
    // The bodies are a wrong password, a code ten steps ahead (300 / 30), a missing code and an
    // unknown name.
    const std::vector<std::string> bodies = {
        "name=bob&password=wrong&code=" + TotpCode(key, now),
        "name=bob&password=pass+two&code=" + TotpCode(key, now + 300),
        "name=bob&password=pass+two",
        "name=nobody&password=pass+two",
    };
    std::vector<std::string> pages;
    for (const std::string& body : bodies) {
        const auto start = std::chrono::steady_clock::now();
        const AdminResponse r = Send("/admin/login", body);
        // Each refusal must take at least the 1 s delay, whatever the reason for it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << body;
        EXPECT_EQ(r.status, 403u) << body;
        // Each form has a fresh token of its own; the rest is the same page.
        pages.push_back(std::regex_replace(r.body, std::regex("[0-9a-f]{64}"), "TOKEN"));
    }
    for (const std::string& page : pages) {
        EXPECT_EQ(page, pages[0]);
    }
    EXPECT_NE(pages[0].find(kWrong), std::string::npos) << pages[0];
}

}  // namespace
}  // namespace vantoro::regserver
