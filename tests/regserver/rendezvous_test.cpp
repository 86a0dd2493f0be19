// The UDP rendezvous over real sockets on loopback: keep-alives, acknowledgements, what is
// refused without a word, wakes, and what a restart keeps.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "regserver/admin/admin_socket.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

// Each pattern is 16 bytes, matching the 0x10 length byte KeepAlive writes before the pattern; the
// three differ so a reply shows which of them the server sent back.
constexpr char kKap[] = "Kq7Wm3Xp9Lr2Tn5V";
constexpr char kWkp[] = "Wd4Hs8Jf1Gb6Nc0M";
constexpr char kAkp[] = "Ak2Pz5Qe8Ry1Us4I";

class RendezvousTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = vantoro::test::MakeTempDir("rendezvous"); }
    std::string Db() const { return dir_ + "/reg.db"; }
    // Registrations go straight into the store while the rendezvous runs; later checks rely on the
    // rendezvous seeing these changes without a restart.
    void Register(RunningRendezvous& r, const Registration& reg) {
        std::string error;
        const auto outcome = r.Store().Register(reg, error);
        // A first registration of an ID yields Stored, and a later one for the same ID (the
        // overwrite test) yields Replaced; both count as success.
        ASSERT_TRUE(outcome == MachineStore::Outcome::Stored ||
                    outcome == MachineStore::Outcome::Replaced)
            << error;
    }
    std::string dir_;
};

TEST_F(RendezvousTest, ValidKeepAliveRecordsTheSourceAndIsAcknowledgedFromTheServerPort) {
    RunningRendezvous r(Db());
    ASSERT_TRUE(r.Started());
    Register(r, Reg("pc-1", kKap, kWkp, kAkp));
    Peer peer;
    const std::string blob = KeepAlive("pc-1", kKap);
    // "pc-1" gives 1 kind byte + 1 length byte + 4 ID bytes + 2 pattern header bytes + 16 pattern
    // bytes = 24, which is even, so no pad is added.
    ASSERT_EQ(blob.size(), 24u);
    peer.Send(blob, r.Address());
    Udp::endpoint from;
    // The ack's payload is the registration's akp pattern, and its source must be the rendezvous's
    // own listening endpoint.
    EXPECT_EQ(peer.Receive(2000ms, &from), std::string(kAkp));
    EXPECT_EQ(from, r.Address());

    const auto status = r.Status("pc-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->endpoint, peer.Local());
    ASSERT_TRUE(status->lastKeepAlive);
    // With no wallClock set in the config, the recorded keep-alive time is expected within a
    // second of the real clock.
    EXPECT_LE(std::abs(*status->lastKeepAlive - static_cast<std::int64_t>(std::time(nullptr))), 1);
    EXPECT_TRUE(status->reachable);
    EXPECT_TRUE(status->ack);
    EXPECT_EQ(r.Server().Counters().valid, 1u);
    EXPECT_EQ(r.Server().Counters().acksSent, 1u);
    // The endpoint reaches the store right after the ack, not only at the next flush.
    auto stored = r.Store().Find("pc-1");
    // The store is written off the reply path, so the store is polled up to 50 times at 20 ms
    // (about 1 s) rather than read once.
    for (int i = 0; i < 50 && !(stored && stored->endpoint); ++i) {
        std::this_thread::sleep_for(20ms);
        stored = r.Store().Find("pc-1");
    }
    ASSERT_TRUE(stored && stored->endpoint);
    EXPECT_EQ(stored->endpoint->port, peer.Local().port());
}

TEST_F(RendezvousTest, OddLengthIdentifiersNeedThePadByte) {
    RunningRendezvous r(Db());
    Register(r, Reg("host5", kKap, kWkp, kAkp));
    const std::string blob = KeepAlive("host5", kKap);
    // "host5" gives 1 + 1 + 5 + 2 + 16 = 25 bytes; being odd, KeepAlive appends one zero byte to
    // make 26.
    ASSERT_EQ(blob.size(), 26u);
    ASSERT_EQ(blob.back(), '\0');
    Peer peer;
    peer.Send(blob, r.Address());
    EXPECT_EQ(peer.Receive(), std::string(kAkp));
}

TEST_F(RendezvousTest, ValidKeepAliveWithoutAnAckPatternGetsNoReplyButCounts) {
    RunningRendezvous r(Db());
    Register(r, Reg("quiet", kKap, kWkp, std::nullopt));
    // "probe" is a fence: its ack proves the datagrams sent before it were already handled.
    Register(r, Reg("probe", "PPPPPPPPPPPPPPPP", kWkp, "AAAAAAAAAAAAAAAA"));
    Peer peer;
    peer.Send(KeepAlive("quiet", kKap), r.Address());
    peer.Send(KeepAlive("probe", "PPPPPPPPPPPPPPPP"), r.Address());
    // Datagrams are handled in order: the first thing back is the probe's ack.
    EXPECT_EQ(peer.Receive(), std::string("AAAAAAAAAAAAAAAA"));
    // The short wait catches a late reply to "quiet", which had no akp and must stay silent even
    // though its keep-alive counts.
    EXPECT_EQ(peer.Receive(200ms), std::nullopt);
    const auto status = r.Status("quiet");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->ack);
    EXPECT_EQ(status->endpoint, peer.Local());
    EXPECT_TRUE(status->reachable);
}

// name becomes the test name suffix through the generator at INSTANTIATE_TEST_SUITE_P.
struct BadDatagram {
    const char* name;
    std::string bytes;
};

// Takes the string by value, so each case edits its own copy and `good` stays intact for the next.
std::string Replace(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
}

// "host5" (5 bytes: 25, padded to 26) and "pc-42" are registered; only well-formed
// keep-alives of registered IDs with the right pattern count.
std::vector<BadDatagram> BadDatagrams() {
    // Layout of the 26-byte blob: byte 0 kind 0x52, byte 1 ID length 5, bytes 2 to 6 the ID, byte
    // 7 pattern kind 0x12, byte 8 pattern length 0x10, bytes 9 to 24 the pattern, byte 25 the zero
    // pad; the Replace cases below hit each of these.
    const std::string good = KeepAlive("host5", kKap);
    // All content bytes with the trailing pad dropped.
    const std::string unpadded = good.substr(0, 25);
    return {
        {"WrongPattern", KeepAlive("host5", "Kq7Wm3Xp9Lr2Tn5W")},
        {"OtherMachinesPattern", KeepAlive("host5", "Zz9Yy8Xx7Ww6Vv5U")},
        {"UnknownId", KeepAlive("ghost", kKap)},
        {"IdPrefixOfRegistered", KeepAlive("host", kKap)},
        {"TruncatedByOne", good.substr(0, good.size() - 1)},
        {"TruncatedToHeader", good.substr(0, 8)},
        {"OverlongByOne", good + '\0'},
        {"OverlongByTwo", good + std::string(2, '\0')},
        {"OddLengthWithoutPad", unpadded},
        {"PadNotZero", Replace(good, 25, 'x')},
        {"WrongFirstKind", Replace(good, 0, '\x53')},
        {"WrongPatternKind", Replace(good, 7, '\x13')},
        {"WrongPatternLength", Replace(good, 8, '\x0f')},
        {"LengthByteTooLong", Replace(good, 1, '\x06')},
        {"LengthByteZero", Replace(good, 1, '\x00')},
        {"Empty", std::string()},
        {"OneByte", std::string("\x52")},
        {"Large", std::string(1400, '\x52')},
        {"AckPatternEchoed", std::string(kAkp)},
    };
}

// Inherits the temp-folder SetUp, so each bad datagram runs against its own store file.
class RendezvousRefuses : public RendezvousTest,
                          public ::testing::WithParamInterface<BadDatagram> {};

// A good keep-alive from `home` sets a baseline first; then a stranger sends one bad datagram
// followed by the probe, and only the probe may change anything.
TEST_P(RendezvousRefuses, WithoutReplyAndWithoutChange) {
    RunningRendezvous r(Db());
    Register(r, Reg("host5", kKap, kWkp, kAkp));
    Register(r, Reg("probe", "PPPPPPPPPPPPPPPP", kWkp, "AAAAAAAAAAAAAAAA"));
    Peer home;
    home.Send(KeepAlive("host5", kKap), r.Address());
    ASSERT_EQ(home.Receive(), std::string(kAkp));
    const auto before = r.Status("host5");
    // A copy taken after the baseline, so the deltas below count only the stranger's two
    // datagrams.
    const auto countersBefore = r.Server().Counters();

    Peer stranger;
    stranger.Send(GetParam().bytes, r.Address());
    stranger.Send(KeepAlive("probe", "PPPPPPPPPPPPPPPP"), r.Address());
    // The first thing the stranger hears is the probe's ack: nothing came for the bad one.
    EXPECT_EQ(stranger.Receive(), std::string("AAAAAAAAAAAAAAAA"));
    const auto after = r.Status("host5");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->endpoint, home.Local());
    EXPECT_EQ(after->lastKeepAlive, before->lastKeepAlive);
    const auto counters = r.Server().Counters();
    // Exactly one invalid (the bad datagram) and one valid with its ack (the probe); any other
    // split means the bad datagram was partly accepted.
    EXPECT_EQ(counters.invalid, countersBefore.invalid + 1);
    EXPECT_EQ(counters.valid, countersBefore.valid + 1);  // the probe
    EXPECT_EQ(counters.acksSent, countersBefore.acksSent + 1);
    // The bad datagram must not trigger anything toward the registered machine's own endpoint
    // either.
    EXPECT_EQ(home.Receive(100ms), std::nullopt);
}

// The generator uses each case's name as the test name, so names must stay letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Datagrams, RendezvousRefuses, ::testing::ValuesIn(BadDatagrams()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(RendezvousTest, OverwriteAndWithdrawalEndTheOldPatternsAtOnce) {
    RunningRendezvous r(Db());
    Register(r, Reg("pc-1", kKap, kWkp, kAkp));
    Register(r, Reg("probe", "PPPPPPPPPPPPPPPP", kWkp, "AAAAAAAAAAAAAAAA"));
    const std::string probe = KeepAlive("probe", "PPPPPPPPPPPPPPPP");
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));

    const std::string newKap = "Nn1Nn2Nn3Nn4Nn5N";
    const std::string newAkp = "Mm1Mm2Mm3Mm4Mm5M";
    // overwrites = 1 makes this a replacement of pc-1 with new kap, wkp and akp patterns.
    Register(r, Reg("pc-1", newKap, "Ww1Ww2Ww3Ww4Ww5W", newAkp, 1));
    // The new registration starts without the old keep-alive's endpoint.
    auto status = r.Status("pc-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->endpoint, std::nullopt);
    EXPECT_FALSE(status->reachable);
    // With its endpoint cleared, the replaced machine cannot be woken until a keep-alive with the
    // new pattern arrives.
    EXPECT_EQ(r.Server().Wake("pc-1").result, WakeOutcome::Result::NotReachable);

    // The old kap is sent, then the probe as a fence; once the probe's ack arrives, the
    // old-pattern keep-alive has been handled, and it left no endpoint.
    peer.Send(KeepAlive("pc-1", kKap), r.Address());
    peer.Send(probe, r.Address());
    EXPECT_EQ(peer.Receive(), std::string("AAAAAAAAAAAAAAAA"));
    EXPECT_EQ(r.Status("pc-1")->endpoint, std::nullopt);

    peer.Send(KeepAlive("pc-1", newKap), r.Address());
    EXPECT_EQ(peer.Receive(), newAkp);

    std::string error;
    // Withdrawal removes the machine from the rendezvous's list at once, and a wake then reports
    // UnknownId rather than NotReachable.
    ASSERT_EQ(r.Store().Withdraw("pc-1", error), MachineStore::Outcome::Removed);
    EXPECT_EQ(r.Status("pc-1"), std::nullopt);
    peer.Send(KeepAlive("pc-1", newKap), r.Address());
    peer.Send(probe, r.Address());
    EXPECT_EQ(peer.Receive(), std::string("AAAAAAAAAAAAAAAA"));
    EXPECT_EQ(r.Server().Wake("pc-1").result, WakeOutcome::Result::UnknownId);
}

TEST_F(RendezvousTest, WakeGoesThreeTimesOneSecondApartToTheLatestEndpoint) {
    FakeWallClock clock;
    RendezvousConfig config = RunningRendezvous::Defaults();
    config.wallClock = clock.Function();
    RunningRendezvous r(Db(), config);
    Register(r, Reg("pc-1", kKap, kWkp, kAkp));
    Peer before;
    Peer latest;
    before.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(before.Receive(), std::string(kAkp));
    // The home router's mapping changed: the next keep-alive comes from another port, once
    // the old one has been silent for the takeover window.
    clock.Advance(config.endpointTakeover.count() + 1);
    latest.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(latest.Receive(), std::string(kAkp));

    const WakeOutcome outcome = r.Server().Wake("pc-1");
    ASSERT_EQ(outcome.result, WakeOutcome::Result::Sent) << outcome.message;
    EXPECT_EQ(outcome.to, latest.Local());
    // The message carries the chosen endpoint's port and the fixed count and spacing of the wake
    // datagrams.
    EXPECT_EQ(outcome.message,
              "wake for pc-1 sent to 127.0.0.1:" + std::to_string(latest.Local().port()) +
                  " (3 datagrams, 1 s apart)");
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (int i = 0; i < 3; ++i) {
        Udp::endpoint from;
        EXPECT_EQ(latest.Receive(3000ms, &from), std::string(kWkp)) << "datagram " << i;
        EXPECT_EQ(from, r.Address());
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    // A 1.5 s wait after the third datagram is longer than the 1 s spacing, so a fourth would
    // arrive within it.
    EXPECT_EQ(latest.Receive(1500ms), std::nullopt) << "more than three";
    // The superseded endpoint gets none of the wake datagrams.
    EXPECT_EQ(before.Receive(10ms), std::nullopt);
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        // 800 ms is the lower bound, leaving 200 ms for scheduling jitter around the 1 s spacing.
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 800ms);
    }
    EXPECT_EQ(r.Server().Counters().wakesSent, 3u);
}

TEST_F(RendezvousTest, WakeRefusesUnknownAndUnreachableMachinesWithTheReason) {
    {
        // A machine last heard 312 s ago, as a previous run left it in the store.
        std::string error;
        // The store is opened and closed in its own scope before the rendezvous opens the same
        // file, as a previous run would have left it.
        auto store = RegistrationStore::Open(Db(), error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(store->Register(Reg("old", kKap, kWkp, kAkp), error),
                  MachineStore::Outcome::Stored);
        ASSERT_EQ(store->Register(Reg("new", kKap, kWkp, kAkp), error),
                  MachineStore::Outcome::Stored);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        // Only "old" gets a saved endpoint and a last-seen time 312 s back; "new" is left as
        // registered and never seen.
        ASSERT_TRUE(
            store->SaveSeen({{"old", kKap, SavedEndpoint{"127.0.0.1", 9}, now - 312}}, error))
            << error;
    }
    RunningRendezvous r(Db());
    const WakeOutcome stale = r.Server().Wake("old");
    EXPECT_EQ(stale.result, WakeOutcome::Result::NotReachable);
    ASSERT_TRUE(stale.secondsSilent);
    // The upper bound allows two seconds between saving the time and the wake reading the clock.
    EXPECT_GE(*stale.secondsSilent, 312);
    EXPECT_LE(*stale.secondsSilent, 314);
    EXPECT_EQ(stale.message, "old has sent no valid keep-alive for " +
                                 std::to_string(*stale.secondsSilent) + " s; it cannot be reached");
    EXPECT_FALSE(r.Status("old")->reachable);

    const WakeOutcome never = r.Server().Wake("new");
    EXPECT_EQ(never.result, WakeOutcome::Result::NotReachable);
    EXPECT_EQ(never.secondsSilent, std::nullopt);
    EXPECT_EQ(never.message,
              "new has sent no valid keep-alive since it registered; it cannot "
              "be reached");

    const WakeOutcome unknown = r.Server().Wake("no such\x01");
    EXPECT_EQ(unknown.result, WakeOutcome::Result::UnknownId);
    // The unknown ID is shown escaped: space becomes %20 and byte 0x01 becomes %01, the same rule
    // ShownIdTest checks.
    EXPECT_EQ(unknown.message, "no%20such%01 is not registered");
    // Neither refusal sent any datagram.
    EXPECT_EQ(r.Server().Counters().wakesSent, 0u);
}

TEST_F(RendezvousTest, ReachabilityEndsWithTheWindow) {
    FakeWallClock clock;
    RendezvousConfig config = RunningRendezvous::Defaults();
    config.reachableWindow = std::chrono::seconds(60);
    config.wallClock = clock.Function();
    RunningRendezvous r(Db(), config);
    Register(r, Reg("pc-1", kKap, kWkp, kAkp));
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    // Keep-alive times come from the fake clock when one is set, so the recorded time equals
    // clock.Now() exactly.
    EXPECT_EQ(r.Status("pc-1")->lastKeepAlive, clock.Now());
    clock.Advance(59);
    EXPECT_TRUE(r.Status("pc-1")->reachable) << "one second before the window closes";
    clock.Advance(1);
    // At exactly 60 s of silence the machine is no longer reachable: the window holds only while
    // the silence is under 60 s.
    EXPECT_FALSE(r.Status("pc-1")->reachable);
    const WakeOutcome outcome = r.Server().Wake("pc-1");
    EXPECT_EQ(outcome.result, WakeOutcome::Result::NotReachable);
    // secondsSilent is the fake clock's elapsed time, 59 + 1.
    EXPECT_EQ(outcome.secondsSilent, 60);
    EXPECT_EQ(peer.Receive(300ms), std::nullopt);
}

TEST_F(RendezvousTest, RestartKeepsTheEndpointAndTheLastKeepAliveWrittenAtStop) {
    Peer peer;
    std::int64_t last = 0;
    FakeWallClock clock;
    RendezvousConfig config = RunningRendezvous::Defaults();
    config.wallClock = clock.Function();
    {
        RunningRendezvous r(Db(), config);
        Register(r, Reg("pc-1", kKap, kWkp, kAkp));
        peer.Send(KeepAlive("pc-1", kKap), r.Address());
        ASSERT_EQ(peer.Receive(), std::string(kAkp));
        const std::int64_t first = *r.Status("pc-1")->lastKeepAlive;
        // A new endpoint is written at once, by the writer thread: a bounded wait for it.
        for (int i = 0; i < 100 && r.Store().Find("pc-1")->lastSeen != first; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        // The same endpoint a second later: only the time moves, kept in memory until
        // the flush.
        clock.Advance(1);
        peer.Send(KeepAlive("pc-1", kKap), r.Address());
        ASSERT_EQ(peer.Receive(), std::string(kAkp));
        last = *r.Status("pc-1")->lastKeepAlive;
        ASSERT_GT(last, first);
        // The second keep-alive changed only the time, so the store still holds the first one
        // until a flush.
        EXPECT_EQ(r.Store().Find("pc-1")->lastSeen, first);
        // Stop writes the in-memory time; the destructor's later Stop returns at once because the
        // thread has already been joined.
        r.Stop();
        EXPECT_EQ(r.Store().Find("pc-1")->lastSeen, last);
    }
    // The same fake clock is passed again, so the restored keep-alive is 0 s old and the machine
    // counts as reachable.
    RunningRendezvous again(Db(), config);
    const auto status = again.Status("pc-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->endpoint, peer.Local());
    EXPECT_EQ(status->lastKeepAlive, last);
    EXPECT_TRUE(status->reachable);
    const WakeOutcome outcome = again.Server().Wake("pc-1");
    ASSERT_EQ(outcome.result, WakeOutcome::Result::Sent) << outcome.message;
    // The endpoint restored from the file is enough for the new instance to deliver the wake
    // pattern.
    EXPECT_EQ(peer.Receive(), std::string(kWkp));
}

TEST_F(RendezvousTest, LastSeenIsWrittenAtTheInterval) {
    // The flush runs on the real timer; only the keep-alive times come from the fake clock.
    FakeWallClock clock;
    RendezvousConfig config = RunningRendezvous::Defaults();
    // One second keeps the wait short; the flush timer counts real time while keep-alive times
    // come from the fake clock.
    config.persistInterval = std::chrono::seconds(1);
    config.wallClock = clock.Function();
    RunningRendezvous r(Db(), config);
    Register(r, Reg("pc-1", kKap, kWkp, kAkp));
    Peer peer;
    peer.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    clock.Advance(1);
    peer.Send(KeepAlive("pc-1", kKap), r.Address());
    ASSERT_EQ(peer.Receive(), std::string(kAkp));
    const std::int64_t last = *r.Status("pc-1")->lastKeepAlive;
    // Bounded wait for the timer's write; the store is read, not the clock asserted.
    for (int i = 0; i < 60 && r.Store().Find("pc-1")->lastSeen != last; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(r.Store().Find("pc-1")->lastSeen, last);
}

// Each case is checked both ways, so ShownId and ParseShownId must stay exact inverses for these
// inputs.
TEST(ShownIdTest, PrintableBytesStayAndOthersAreEscapedBothWays) {
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"pc-1", "pc-1"},
        {"a b", "a%20b"},
        {"50%", "50%25"},
        {"tab\there", "tab%09here"},
        {std::string("\xff\x00", 2), "%FF%00"},
        {"a&b=c", "a&b=c"},
    };
    // "%" itself is escaped as %25, which is what lets ParseShownId tell a literal percent from an
    // escape; "&" and "=" are printable and stay as they are.
    for (const auto& c : cases) {
        EXPECT_EQ(ShownId(c.raw), c.shown) << c.shown;
        EXPECT_EQ(ParseShownId(c.shown), c.raw) << c.shown;
    }
    // A "%" not followed by two hex digits is taken as it stands.
    EXPECT_EQ(ParseShownId("50%"), "50%");
    // Non-hex characters after "%" are not an escape, so the text is returned unchanged.
    EXPECT_EQ(ParseShownId("%zz"), "%zz");
}

}  // namespace
}  // namespace vantoro::regserver::test
