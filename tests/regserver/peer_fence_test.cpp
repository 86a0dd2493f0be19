// The fence's bookkeeping without a database: whose acknowledgement a change still waits
// for, when a peer's lease counts as ended, and this server's own lease.
#include "regserver/pg/peer_fence.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;
using Clock = PeerFence::Clock;

TEST(PeerFence, AChangeWaitsForEveryLivePeerThatHasNotAcknowledgedIt) {
    const Clock::time_point now = Clock::now();
    const struct {
        const char* what;
        std::vector<PeerFence::PeerRow> peers;
        std::vector<std::pair<std::int64_t, std::int64_t>> acks;  // peer, up to
        Clock::time_point readAt;
        bool done;
        std::vector<std::int64_t> recheck;
    } table[] = {
        {"no other server", {}, {}, now, true, {}},
        {"one live, silent", {{7, 5.0}}, {}, now, false, {}},
        {"one live, acknowledged", {{7, 5.0}}, {{7, 12}}, now, true, {}},
        {"acknowledged an earlier change only", {{7, 5.0}}, {{7, 11}}, now, false, {}},
        {"its lease ended in the table", {{7, -3.0}}, {}, now, true, {}},
        {"its estimate ran out: asked again", {{7, 1.0}}, {}, now - 10s, false, {7}},
        {"an acknowledgement from a stranger counts for nothing",
         {{7, 5.0}},
         {{8, 99}},
         now,
         false,
         {}},
        {"two live, one acknowledged", {{7, 5.0}, {9, 5.0}}, {{9, 12}}, now, false, {}},
    };
    for (const auto& row : table) {
        PeerFence fence(10s);
        fence.Refresh(row.peers, row.readAt);
        for (const auto& [peer, seq] : row.acks) {
            fence.Acked(peer, seq);
        }
        const PeerFence::Owing owing = fence.Check(12);
        EXPECT_EQ(owing.done, row.done) << row.what;
        EXPECT_EQ(owing.recheck, row.recheck) << row.what;
        // A silent live peer is waited for until its estimated lease end, not past it.
        if (!row.done && row.recheck.empty()) {
            ASSERT_TRUE(owing.earliest) << row.what;
            EXPECT_LE(*owing.earliest, row.readAt + 5s + 1ms) << row.what;
            EXPECT_GE(*owing.earliest, row.readAt + 5s - 1ms) << row.what;
        }
    }
}

TEST(PeerFence, ATableReadKeepsAcknowledgementsAndDropsServersThatLeft) {
    PeerFence fence(10s);
    fence.Refresh({{7, 5.0}, {9, 5.0}}, Clock::now());
    fence.Acked(7, 20);
    fence.Refresh({{7, 6.0}}, Clock::now());  // 9 stopped: its row is gone
    EXPECT_TRUE(fence.Check(20).done);
    EXPECT_FALSE(fence.Check(21).done);
    fence.Remove(7);
    EXPECT_TRUE(fence.Check(21).done);
}

// A peer whose estimate ran out is read again: renewed, it is waited for; its row gone
// or its lease ended, the wait is over. An unreadable answer never ends the wait.
TEST(PeerFence, AWaitReadsALapsedEstimateAgainBeforeGivingUpOnThePeer) {
    const struct {
        const char* what;
        std::vector<std::optional<std::optional<double>>> answers;  // outer empty: unreadable
        bool acknowledge;  // the peer acknowledges once its renewal was read
        bool result;
    } table[] = {
        {"row gone", {std::optional<double>()}, false, true},
        {"lease ended", {std::optional<double>(-1.0)}, false, true},
        {"unreadable, then gone", {std::nullopt, std::optional<double>()}, false, true},
        {"renewed, then acknowledged", {std::optional<double>(30.0)}, true, true},
    };
    for (const auto& row : table) {
        PeerFence fence(10s);
        fence.Refresh({{7, 0.5}}, Clock::now() - 1s);
        std::size_t asked = 0;
        std::thread acker;
        const bool result = fence.Await(
            5,
            [&](std::int64_t peer, std::optional<double>& remaining) {
                EXPECT_EQ(peer, 7);
                const auto& answer = row.answers[std::min(asked, row.answers.size() - 1)];
                ++asked;
                if (!answer) {
                    return false;
                }
                remaining = *answer;
                if (row.acknowledge && !acker.joinable()) {
                    acker = std::thread([&fence] { fence.Acked(7, 5); });
                }
                return true;
            },
            20s);
        if (acker.joinable()) {
            acker.join();
        }
        EXPECT_EQ(result, row.result) << row.what;
        EXPECT_GE(asked, row.answers.size()) << row.what;
    }
}

TEST(PeerFence, ThisServerActsOnlyWithinTheLeaseItLastRenewed) {
    PeerFence fence(2s);
    EXPECT_FALSE(fence.Acting());  // nothing renewed yet
    fence.ActFrom(Clock::now());
    EXPECT_TRUE(fence.Acting());
    fence.ActFrom(Clock::now() - 3s);  // the renewal left longer than a lease ago
    EXPECT_FALSE(fence.Acting());
    fence.ActFrom(Clock::now());
    fence.StopActing();
    EXPECT_FALSE(fence.Acting());
}

}  // namespace
}  // namespace vantoro::regserver
