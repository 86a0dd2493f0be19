// The wake history hears of a machine's return only once the change is kept: inside a
// group that is when the group commits, and never for a group that was rolled back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "regserver/history/watched_store.h"
#include "tests/regserver/memory_store.h"

namespace vantoro::regserver {
namespace {

// A memory store whose group commit can be made to fail, as a full disk would.
class GroupStore final : public MachineStore {
  public:
    // failCommit makes EndGroup fail with "disk full"; the two counters record how often the group
    // calls arrived.
    bool failCommit = false;
    int groupsBegun = 0;
    int groupsEnded = 0;

    Outcome Register(const Registration& reg, std::string& error) override {
        return inner_.Register(reg, error);
    }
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
    // Any listener is passed on, so changes made in the memory store reach it directly.
    void SetChangeListener(ChangeListener listener) override {
        inner_.SetChangeListener(std::move(listener));
    }
    // Groups only count here: inner_ applies each change at once, so only EndGroup's result tells
    // a kept group from a failed one.
    bool BeginGroup(std::string&) override {
        ++groupsBegun;
        return true;
    }
    bool EndGroup(std::string& error) override {
        ++groupsEnded;
        if (failCommit) {
            error = "disk full";
            return false;
        }
        return true;
    }

  private:
    test::MemoryStore inner_;
};

// overwrites is set to 1; kap and wkp are filled with 1s and 2s.
Registration Reg(const std::string& id) {
    Registration reg;
    reg.id = id;
    reg.kap.fill(1);
    reg.wkp.fill(2);
    reg.overwrites = 1;
    return reg;
}

// Collects the (id, how) pairs in the order the callback fires.
struct Told {
    std::vector<std::pair<std::string, std::string>> returns;
};

TEST(WatchedStore, AReturnInsideAGroupIsToldOnlyAfterItsCommit) {
    GroupStore inner;
    Told told;
    WatchedStore watched(inner, [&told](const std::string& id, const std::string& how) {
        told.returns.emplace_back(id, how);
    });
    std::string error;
    ASSERT_TRUE(watched.BeginGroup(error));
    EXPECT_EQ(watched.Register(Reg("pc-1"), error), MachineStore::Outcome::Stored);
    // Removed, because pc-1 was stored just above in the same group.
    EXPECT_EQ(watched.Withdraw("pc-1", error), MachineStore::Outcome::Removed);
    EXPECT_TRUE(told.returns.empty()) << "told before the commit";
    ASSERT_TRUE(watched.EndGroup(error));
    EXPECT_EQ(inner.groupsBegun, 1);
    EXPECT_EQ(inner.groupsEnded, 1);
    const std::vector<std::pair<std::string, std::string>> expected = {{"pc-1", "registration"},
                                                                       {"pc-1", "withdrawal"}};
    // Both changes arrive after the commit in the order they were made, the registration first.
    EXPECT_EQ(told.returns, expected);
}

TEST(WatchedStore, AGroupThatFailsToCommitTellsNoReturn) {
    GroupStore inner;
    inner.failCommit = true;
    Told told;
    WatchedStore watched(inner, [&told](const std::string& id, const std::string& how) {
        told.returns.emplace_back(id, how);
    });
    std::string error;
    ASSERT_TRUE(watched.BeginGroup(error));
    EXPECT_EQ(watched.Register(Reg("pc-2"), error), MachineStore::Outcome::Stored);
    // The failed commit reports its error through error while the registration inside the group is
    // never told.
    EXPECT_FALSE(watched.EndGroup(error));
    EXPECT_EQ(error, "disk full");
    EXPECT_TRUE(told.returns.empty());
    // Outside a group a change is kept at once, and told at once.
    EXPECT_EQ(watched.Register(Reg("pc-3"), error), MachineStore::Outcome::Stored);
    // Exactly one entry shows pc-2 was dropped rather than held back for a later report.
    ASSERT_EQ(told.returns.size(), 1u);
    EXPECT_EQ(told.returns[0].first, "pc-3");
}

}  // namespace
}  // namespace vantoro::regserver
