// Linux power against a private system bus with a stand-in logind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arming/linux/power.h"
#include "tests/arming/arming_bench.h"
#include "tests/arming/private_bus.h"
#include "tests/support/test_certs.h"

#ifndef VANTORO_LOGIND_STANDIN
#error "VANTORO_LOGIND_STANDIN must name tests/support/logind_standin.py"
#endif

namespace vantoro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::unique_ptr<PrivateLogind> StartLogind(const std::string& mode) {
    auto logind = std::make_unique<PrivateLogind>();
    std::string error;
    if (!logind->Start(MakeTempDir("arming-logind"), mode, VANTORO_LOGIND_STANDIN, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return logind;
}

struct TransitionCase {
    const char* name;
    bool hibernate;
    const char* call;
};

class LogindTransition : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(LogindTransition, CallsTheRightMethodAndReturnsOnlyAfterTheResume) {
    const auto logind = StartLogind("resume");
    ASSERT_NE(logind, nullptr);
    LogindPower power;
    const bool ok = GetParam().hibernate ? power.Hibernate() : power.Suspend();
    EXPECT_TRUE(ok);
    // The resume signal is sent 300 ms after the sleep signal; its line is written just
    // before it leaves, so it is there only if the call waited for it.
    EXPECT_EQ(logind->EventText(), std::string(GetParam().call) +
                                       " False\nPrepareForSleep true\nPrepareForSleep false\n");
}

INSTANTIATE_TEST_SUITE_P(Methods, LogindTransition,
                         ::testing::Values(TransitionCase{"Suspend", false, "Suspend"},
                                           TransitionCase{"Hibernate", true, "Hibernate"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LogindPower, RefusedCallIsAFailedTransition) {
    const auto logind = StartLogind("refuse");
    ASSERT_NE(logind, nullptr);
    LogindPower power;
    EXPECT_FALSE(power.Suspend());
    EXPECT_FALSE(power.Hibernate());
    EXPECT_EQ(logind->EventText(), "Suspend False\nHibernate False\n");
}

TEST(LogindPower, NoSleepSignalInTimeIsAFailedTransition) {
    const auto logind = StartLogind("silent");
    ASSERT_NE(logind, nullptr);
    LogindPower power(std::chrono::milliseconds(500));
    EXPECT_FALSE(power.Suspend());
    EXPECT_EQ(logind->EventText(), "Suspend False\n");
}

// A hung logind would answer (and put the computer to sleep) after 3 s; the call's own
// time-out gives up before that, so the run does not hang with it.
TEST(LogindPower, CallThatOutlastsItsTimeOutIsAFailedTransition) {
    const auto logind = StartLogind("slow");
    ASSERT_NE(logind, nullptr);
    LogindPower power(std::chrono::seconds(30), std::chrono::milliseconds(500));
    EXPECT_FALSE(power.Suspend());
}

TEST(LogindPower, SoftOffCallsPowerOff) {
    const auto logind = StartLogind("resume");
    ASSERT_NE(logind, nullptr);
    LogindPower power;
    power.SoftOff();
    EXPECT_EQ(logind->EventText(), "PowerOff False\n");
}

TEST(LogindPower, NoBusIsAFailedTransition) {
    const RemovedAtEnd dir(MakeTempDir("arming-nobus"));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.Path() + "/none").c_str(), 1);
    LogindPower power;
    EXPECT_FALSE(power.Suspend());
    EXPECT_FALSE(power.Hibernate());
}

// The command over the real logind layer: a refused suspend shows the failure, then the
// registration is withdrawn.
TEST(PowerCommandOnLogind, RefusedSuspendShowsFailureThenWithdraws) {
    const auto logind = StartLogind("refuse");
    ASSERT_NE(logind, nullptr);
    LogindPower power;
    Bench bench;
    bench.power = &power;
    bench.Run(kTargetSleep);
    EXPECT_THAT(
        bench.journal,
        ::testing::ElementsAre("wakeup", "socket", "lookup wol.example.test", "bind 10.0.0.7:18971",
                               "rcvtimeo 1000", "KAP 192.0.2.9:18970 10.0.0.7:18971 0 1 26",
                               "AckPkt", "WP", "register ID=PC-42", "lease", "SetDHCPTimeout 3600",
                               "SupportS5", "message System go to S3 state fail\n", "wakeup",
                               "sleep 3000", "register RID=PC-42", "close"));
    EXPECT_EQ(logind->EventText(), "Suspend False\n");
}

TEST(PowerCommandOnLogind, HibernateWaitsForResumeBeforeWithdrawing) {
    const auto logind = StartLogind("resume");
    ASSERT_NE(logind, nullptr);
    LogindPower power;
    Bench bench;
    bench.power = &power;
    bench.Run(kTargetHibernate);
    EXPECT_THAT(bench.journal, Not(::testing::Contains(HasSubstr("fail"))));
    EXPECT_THAT(bench.journal, ::testing::Contains("register RID=PC-42"));
    EXPECT_EQ(logind->EventText(),
              "Hibernate False\nPrepareForSleep true\nPrepareForSleep false\n");
}

}  // namespace
}  // namespace vantoro::test
