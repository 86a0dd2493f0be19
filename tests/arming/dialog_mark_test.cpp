// The dialog's armed mark on Linux, as the dialog holds it through its power command: an
// abstract-namespace socket held from the registration to the withdrawal, no file written,
// dropped once a soft-off is asked for, and gone with the process however it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "arming/linux/armed_marker_socket.h"
#include "tests/arming/arming_bench.h"
#include "tests/arming/private_bus.h"
#include "tests/support/test_certs.h"

namespace vantoro::test {
namespace {

using ::testing::ElementsAre;

// Each test names its mark under a root of its own, so tests never share one.
class OwnRoot {
  public:
    OwnRoot() : dir_(MakeTempDir("dialog-mark")) {
        ::setenv("VANTORO_SYSROOT", dir_.Path().c_str(), 1);
    }
    ~OwnRoot() { ::unsetenv("VANTORO_SYSROOT"); }
    bool Empty() const { return std::filesystem::is_empty(dir_.Path()); }

  private:
    RemovedAtEnd dir_;
};

// The power calls, each noting whether the mark was held when it came.
class ProbingPower final : public Power {
  public:
    std::vector<std::string> seen;
    bool succeeds = true;
    bool Suspend() override {
        Note("Suspend");
        return succeeds;
    }
    bool Hibernate() override {
        Note("Hibernate");
        return succeeds;
    }
    void SoftOff() override { Note("SoftOff"); }

  private:
    void Note(const std::string& call) {
        const std::optional<pid_t> holder = DialogArmedMarkHolder();
        seen.push_back(call + (holder == ::getpid() ? " marked" : " unmarked"));
    }
};

struct MarkRun {
    const char* name;
    int target;
    bool powerSucceeds;
    const char* seen;
};

void PrintTo(const MarkRun& run, std::ostream* out) {
    *out << run.name;
}

class DialogMark : public ::testing::TestWithParam<MarkRun> {};

TEST_P(DialogMark, IsHeldOnlyWhileTheArmingNeedsIt) {
    const MarkRun& run = GetParam();
    const OwnRoot root;
    Bench bench;
    ProbingPower power;
    power.succeeds = run.powerSucceeds;
    SocketArmedMarker marker;
    bench.power = &power;
    bench.marker = &marker;
    ASSERT_FALSE(DialogArmedMarkHolder());
    bench.Run(run.target);
    EXPECT_THAT(power.seen, ElementsAre(run.seen));
    // After the withdrawal, and after a soft-off that was refused or cancelled (the
    // dialog stays open), the agent may arm the next sleep again.
    EXPECT_FALSE(marker.Held());
    EXPECT_FALSE(DialogArmedMarkHolder());
    EXPECT_TRUE(root.Empty());  // the dialog writes no file
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DialogMark,
    ::testing::Values(MarkRun{"Sleep", kTargetSleep, true, "Suspend marked"},
                      MarkRun{"FailedSleep", kTargetSleep, false, "Suspend marked"},
                      MarkRun{"Hibernation", kTargetHibernate, true, "Hibernate marked"},
                      MarkRun{"SoftOffThatDidNotHappen", kTargetSoftOff, true, "SoftOff marked"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DialogMark, NoMarkWhenTheRegistrationFails) {
    const OwnRoot root;
    Bench bench;
    ProbingPower power;
    SocketArmedMarker marker;
    bench.power = &power;
    bench.marker = &marker;
    bench.transport.answers = {u"Busy"};
    bench.Run(kTargetSleep);
    EXPECT_TRUE(power.seen.empty());
    EXPECT_FALSE(marker.Held());
}

// The kernel drops the mark with the process: a dialog killed while armed leaves none.
TEST(DialogMark, GoesWithTheProcessThatHeldIt) {
    const OwnRoot root;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        SocketArmedMarker marker;
        marker.Mark(u"wol.example.test", u"PC-42");
        const char held = marker.Held() ? 'y' : 'n';
        [[maybe_unused]] const ssize_t wrote = ::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(DialogArmedMarkHolder(), child);
    // A second dialog cannot take a mark that is held.
    SocketArmedMarker second;
    second.Mark(u"wol.example.test", u"PC-43");
    EXPECT_FALSE(second.Held());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(DialogArmedMarkHolder());
    EXPECT_TRUE(root.Empty());
}

}  // namespace
}  // namespace vantoro::test
