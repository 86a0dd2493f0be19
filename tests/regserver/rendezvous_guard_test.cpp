// The rendezvous in a hostile or failing home: keep-alives replayed from elsewhere, a
// store that refuses writes, and what each costs the database.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/regserver/memory_store.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

// Every keep-alive for pc-1 carries kKap. An accepted one is answered with kAkp, and Wake delivers
// kWkp to the machine's recorded endpoint.
constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";
constexpr char kAkp[] = "Ak2Pz5Qe8Ry1Us4I";

// The in-memory store, counting endpoint and last-seen writes, and failing the next
// `failNext` of them as a locked or full database does.
class CountingStore final : public MachineStore {
  public:
    // Each override except All and SaveSeen forwards straight to the inner MemoryStore. Apart from
    // the counting and the injected failures, the rendezvous therefore sees ordinary store
    // behaviour.
    Outcome Register(const Registration& reg, std::string& error) override {
        return inner.Register(reg, error);
    }
    Outcome Withdraw(const std::string& id, std::string& error) override {
        return inner.Withdraw(id, error);
    }
    long Expire(std::chrono::seconds age, std::string& error) override {
        return inner.Expire(age, error);
    }
    std::optional<StoredRegistration> Find(const std::string& id) override {
        return inner.Find(id);
    }
    std::vector<StoredRegistration> All() override {
        ++wholeCopies;
        return inner.All();
    }
    void ForEach(const std::function<void(const StoredRegistration&)>& visit) override {
        inner.ForEach(visit);
    }
    // Every attempt counts toward saves, failed ones included, so retries are visible. With
    // failNext at 3, the fourth call reaches inner and saves ends at 4.
    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override {
        ++saves;
        // The error text is what the rendezvous puts in its log; the retry test searches for
        // "failed (database is locked)".
        if (failNext > 0) {
            --failNext;
            error = "database is locked";
            return false;
        }
        return inner.SaveSeen(seen, error);
    }
    void SetChangeListener(ChangeListener listener) override {
        inner.SetChangeListener(std::move(listener));
    }

    MemoryStore inner;
    // These are atomic because the io thread bumps them while the test thread reads or sets them.
    std::atomic<int> saves{0};
    std::atomic<int> failNext{0};
    std::atomic<int> wholeCopies{0};  // All() calls: every row copied out at once
};

// A rendezvous over the counting store on a fake wall clock, its log kept in memory.
class GuardedRendezvous {
  public:
    // Zero-padding to six digits makes lexical order match numeric order, so row-000009 sorts
    // before row-000010. Every row also sorts after "pc-1", because 'p' precedes 'r'. The
    // sorted-list test relies on both.
    static std::string RowId(int i) {
        char id[16];
        std::snprintf(id, sizeof id, "row-%06d", i);
        return id;
    }

    // pc-1 gets all three patterns. The `rows` extra rows get no ack pattern. All of them are
    // registered before Start, so they are in the store when the rendezvous starts, and the io
    // thread is launched last.
    explicit GuardedRendezvous(std::chrono::milliseconds writeRetry = 20ms, int rows = 0) {
        RendezvousConfig config = RunningRendezvous::Defaults();
        config.wallClock = clock.Function();
        config.writeRetry = writeRetry;
        // The log callback can run on the io thread while LogLines reads from the test thread,
        // hence the mutex.
        config.log = [this](const std::string& line) {
            const std::lock_guard lock(logMutex_);
            log_.push_back(line);
        };
        std::string error;
        EXPECT_EQ(store.Register(Reg("pc-1", kKap, kWkp, kAkp), error),
                  MachineStore::Outcome::Stored);
        for (int i = 0; i < rows; ++i) {
            // Errors from the bulk rows are not checked; only pc-1's registration is asserted.
            store.Register(Reg(RowId(i), kKap, kWkp, std::nullopt), error);
        }
        rendezvous_.emplace(io_, store);
        started_ = rendezvous_->Start(config, error);
        EXPECT_TRUE(started_) << error;
        // run() keeps going after handlers drain, because work_ holds the loop open until Stop
        // releases it.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~GuardedRendezvous() { Stop(); }

    // The joinable check lets a test call Stop explicitly and the destructor call it again
    // harmlessly. The rendezvous is stopped while the loop is still held open. After join returns,
    // no handler is left running on the io thread.
    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        rendezvous_->Stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    Rendezvous& Server() { return *rendezvous_; }
    Udp::endpoint Address() { return rendezvous_->LocalEndpoint(); }
    // This reads pc-1 from the rendezvous's List rather than from the store, so it reflects the
    // in-memory endpoint even before a store write lands. It returns nullopt if pc-1 is not
    // listed.
    std::optional<UdpEndpoint> Endpoint() {
        for (const MachineStatus& m : rendezvous_->List()) {
            if (m.id == "pc-1") {
                return m.endpoint;
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> LogLines(const std::string& containing) {
        const std::lock_guard lock(logMutex_);
        std::vector<std::string> out;
        for (const std::string& line : log_) {
            if (line.find(containing) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Until `done` holds, at most five seconds.
    static bool Eventually(const std::function<bool()>& done) {
        // 250 tries of 20 ms each make the five seconds. done is checked once more after the loop,
        // so the final state decides the result.
        for (int i = 0; i < 250 && !done(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    FakeWallClock clock;
    CountingStore store;

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::optional<Rendezvous> rendezvous_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    bool started_ = false;
    std::thread thread_;
};

// The address:port form matches the endpoints in the rendezvous's "moved from … to …" log line.
std::string Text(const Udp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
}

TEST(RendezvousGuard, AReplayBesideALiveMachineNeitherMovesItNorGetsAnAckOrTheWake) {
    GuardedRendezvous r;
    Peer machine;
    Peer replayer;
    const std::string blob = KeepAlive("pc-1", kKap);
    machine.Send(blob, r.Address());
    ASSERT_EQ(machine.Receive(), std::string(kAkp));

    // Replays at several ages of the machine's latest keep-alive, all inside the window.
    for (const int after : {0, 10, 29}) {
        SCOPED_TRACE(after);
        // Advances accumulate, but the machine sends again at the end of each pass. Each replay
        // therefore arrives 0, 10 and then 29 seconds after the machine's latest keep-alive.
        r.clock.Advance(after);
        replayer.Send(blob, r.Address());
        // A refused replay gets no reply and bumps takeoverRefused, so three passes give 3.
        EXPECT_EQ(replayer.Receive(300ms), std::nullopt) << "no ack for a refused replay";
        EXPECT_EQ(r.Endpoint(), machine.Local());
        machine.Send(blob, r.Address());
        ASSERT_EQ(machine.Receive(), std::string(kAkp));
    }
    EXPECT_EQ(r.Server().Counters().takeoverRefused, 3u);

    const WakeOutcome wake = r.Server().Wake("pc-1");
    ASSERT_EQ(wake.result, WakeOutcome::Result::Sent) << wake.message;
    EXPECT_EQ(wake.to, machine.Local());
    EXPECT_EQ(machine.Receive(), std::string(kWkp));
    // The wake pattern goes only to the machine's endpoint; the replayer receives nothing.
    EXPECT_EQ(replayer.Receive(300ms), std::nullopt);
    EXPECT_TRUE(r.LogLines("moved from " + Text(machine.Local())).empty());
}

TEST(RendezvousGuard, AfterTheWindowOfSilenceANewEndpointTakesOverAndTheMoveIsLogged) {
    GuardedRendezvous r;
    Peer before;
    Peer after;
    const std::string blob = KeepAlive("pc-1", kKap);
    before.Send(blob, r.Address());
    ASSERT_EQ(before.Receive(), std::string(kAkp));

    // At 31 seconds the silence is past the window, whereas the 29 seconds in the previous test
    // was still inside it.
    r.clock.Advance(31);
    after.Send(blob, r.Address());
    EXPECT_EQ(after.Receive(), std::string(kAkp));
    EXPECT_EQ(r.Endpoint(), after.Local());
    // The line is written just after the batch's acks went out.
    const std::string line =
        "pc-1 moved from " + Text(before.Local()) + " to " + Text(after.Local());
    EXPECT_TRUE(GuardedRendezvous::Eventually([&] { return !r.LogLines(line).empty(); }));
    EXPECT_EQ(r.LogLines(line).size(), 1u);
    // The new endpoint reaches the store, and now the old one is the stranger.
    EXPECT_TRUE(GuardedRendezvous::Eventually([&] {
        const auto stored = r.store.Find("pc-1");
        return stored && stored->endpoint && stored->endpoint->port == after.Local().port();
    }));
    // Within the window after the move, the old endpoint is the one refused.
    before.Send(blob, r.Address());
    EXPECT_EQ(before.Receive(300ms), std::nullopt);
    EXPECT_EQ(r.Endpoint(), after.Local());
}

TEST(RendezvousGuard, AFloodOfReplaysAndAlternatingPortsCostNoStoreWrite) {
    GuardedRendezvous r;
    Peer machine;
    Peer replayer;
    const std::string blob = KeepAlive("pc-1", kKap);
    machine.Send(blob, r.Address());
    ASSERT_EQ(machine.Receive(), std::string(kAkp));
    // The first endpoint for pc-1 causes exactly one SaveSeen call; the flood below must add none.
    ASSERT_TRUE(GuardedRendezvous::Eventually([&] { return r.store.saves == 1; }));

    // Rounds of replays, each closed by the machine's own keep-alive (handled after them:
    // one socket, in order), a second apart: two source ports taking turns.
    constexpr int kRounds = 20;
    constexpr int kPerRound = 25;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            replayer.Send(blob, r.Address());
        }
        machine.Send(blob, r.Address());
        ASSERT_EQ(machine.Receive(), std::string(kAkp)) << round;
        r.clock.Advance(1);
    }
    // Over 20 rounds of 25, that is 500 refused replays. Meanwhile the machine's own keep-alives
    // from an unchanged endpoint, a second apart, also add no SaveSeen call.
    EXPECT_EQ(replayer.Receive(100ms), std::nullopt);
    EXPECT_EQ(r.Server().Counters().takeoverRefused,
              static_cast<std::uint64_t>(kRounds * kPerRound));
    EXPECT_EQ(r.store.saves, 1) << "only the first endpoint was a write";
    EXPECT_EQ(r.Endpoint(), machine.Local());
}

TEST(RendezvousGuard, AFailedEndpointWriteIsRetriedUntilItLandsAndLoggedOnce) {
    GuardedRendezvous r;
    // Three failed attempts and then one that succeeds give saves == 4. The failure and the
    // recovery are each logged once, not once per attempt.
    r.store.failNext = 3;
    Peer machine;
    machine.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(machine.Receive(), std::string(kAkp));
    EXPECT_TRUE(GuardedRendezvous::Eventually([&] {
        const auto stored = r.store.Find("pc-1");
        return stored && stored->endpoint && stored->endpoint->port == machine.Local().port();
    }));
    EXPECT_EQ(r.store.saves, 4);
    EXPECT_EQ(r.LogLines("failed (database is locked)").size(), 1u);
    EXPECT_EQ(r.LogLines("work again").size(), 1u);
}

TEST(RendezvousGuard, AGracefulStopWritesAnEndpointWhoseWriteFailed) {
    // No retry before the stop: the stop itself must write what is still pending.
    GuardedRendezvous r(std::chrono::hours(1));
    r.store.failNext = 1;
    Peer machine;
    machine.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(machine.Receive(), std::string(kAkp));
    // This waits for the single failed write before the second keep-alive, which arrives 5 seconds
    // later.
    ASSERT_TRUE(GuardedRendezvous::Eventually([&] { return r.store.saves == 1; }));
    r.clock.Advance(5);
    machine.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(machine.Receive(), std::string(kAkp));
    r.Stop();
    const auto stored = r.store.Find("pc-1");
    ASSERT_TRUE(stored && stored->endpoint);
    EXPECT_EQ(stored->endpoint->port, machine.Local().port());
    // The clock has not moved since the second keep-alive, so Now() is the last-seen time the stop
    // must have written.
    EXPECT_EQ(stored->lastSeen, r.clock.Now());
}

TEST(RendezvousGuard, TheTableIsLoadedRowByRowAndServesEveryRow) {
    constexpr int kRows = 2000;
    GuardedRendezvous r(20ms, kRows);
    // With wholeCopies at 0, loading at start went through ForEach and never through All.
    EXPECT_EQ(r.store.wholeCopies.load(), 0) << "the store was copied out whole at start";
    Peer machine;
    machine.Send(KeepAlive("pc-1", kKap), r.Address());
    EXPECT_EQ(machine.Receive(), std::optional<std::string>(kAkp));
    // A row loaded without an ack pattern counts its keep-alive but is not answered.
    machine.Send(KeepAlive(GuardedRendezvous::RowId(kRows - 1), kKap), r.Address());
    EXPECT_TRUE(GuardedRendezvous::Eventually([&] { return r.Server().Counters().valid == 2; }));
    EXPECT_EQ(machine.Receive(200ms), std::nullopt);
    const std::vector<MachineStatus> list = r.Server().List();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kRows + 1));
    // Sorted by id, pc-1 comes first and every bulk row follows it with ack false.
    EXPECT_TRUE(list.front().ack);
    EXPECT_FALSE(list[1].ack);
    EXPECT_EQ(r.Server().Counters().acksSent, 1U);
}

TEST(RendezvousGuard, AListOfManyRowsHasEachOnceAndSortedWhileTheTableGrows) {
    constexpr int kRows = 30000;
    GuardedRendezvous r(20ms, kRows);
    // Registrations keep arriving (the table rehashes as it grows) while lists are taken.
    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    // The registrar adds rows kRows through 3*kRows-1 in increasing order while the main thread
    // takes lists.
    std::thread registrar([&] {
        std::string error;
        for (int i = kRows; i < 3 * kRows && !stop; ++i) {
            r.store.Register(Reg(GuardedRendezvous::RowId(i), kKap, kWkp, std::nullopt), error);
            // added is published only after Register returns, so any count the main thread reads
            // is already in the store.
            added = i + 1 - kRows;
        }
    });
    for (int round = 0; round < 5; ++round) {
        // before is a lower bound on the bulk rows present when List begins. With added at 0,
        // before is 30000, and list[30000] must be row-029999.
        const int before = kRows + added;
        const std::vector<MachineStatus> list = r.Server().List();
        ASSERT_GE(list.size(), static_cast<std::size_t>(before + 1)) << round;
        // The upper bound is every row the registrar can add, plus pc-1.
        ASSERT_LE(list.size(), static_cast<std::size_t>(3 * kRows + 1)) << round;
        for (std::size_t i = 1; i < list.size(); ++i) {
            ASSERT_LT(list[i - 1].id, list[i].id) << round << " at " << i;
        }
        // Everything registered before the list began is in it: the first `before` rows.
        ASSERT_EQ(list.front().id, "pc-1");
        EXPECT_EQ(list[static_cast<std::size_t>(before)].id, GuardedRendezvous::RowId(before - 1))
            << round;
    }
    stop = true;
    registrar.join();
    // After join, added is final, so the size must match exactly.
    EXPECT_EQ(r.Server().List().size(), static_cast<std::size_t>(kRows + added + 1));
}

}  // namespace
}  // namespace vantoro::regserver::test
