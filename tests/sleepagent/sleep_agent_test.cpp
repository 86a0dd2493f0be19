// The sleep agent as a process, against the stand-in logind and the loopback HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "arming/linux/armed_marker_socket.h"
#include "controller/controller.h"
#include "tests/sleepagent/agent_rig.h"
#include "tests/support/sleep_press.h"

namespace vantoro::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kInhibit = "Inhibit sleep vantoro-sleep-agent delay";
constexpr const char* kReleased = "inhibitor released by vantoro-sleep-agent";
constexpr const char* kLetGo = "sleep goes on: no delay inhibitor held";

#define START_RIG(rig, options)                                              \
    do {                                                                     \
        std::string error;                                                   \
        bool skip = false;                                                   \
        if (!(rig).Start((options), error, skip)) {                          \
            if (skip) {                                                      \
                GTEST_SKIP() << "no server on 127.0.0.1:443 (needs root or " \
                                "CAP_NET_BIND_SERVICE): "                    \
                             << error;                                       \
            }                                                                \
            FAIL() << error;                                                 \
        }                                                                    \
    } while (false)

// One sleep announced by logind (a lid closing), resumed 300 ms later; returns once the
// agent has taken its next inhibitor.
void OneSleep(const AgentRig& rig, const AgentProcess& agent, int nth) {
    ASSERT_TRUE(rig.Call("AnnounceSleep"));
    ASSERT_TRUE(rig.WaitForEvent("PrepareForSleep false", nth)) << rig.Events();
    ASSERT_TRUE(agent.WaitForLog("holding a delay inhibitor", nth + 1)) << agent.Log();
}

// However logind came to sleep (a lid, the desktop's Suspend, a hibernation), the agent
// arms and registers while logind waits for its inhibitor.
struct Trigger {
    const char* name;
    const char* managerMethod;  // null: the stand-in's own announcement, as for a lid
    std::vector<std::string> events;
};

void PrintTo(const Trigger& c, std::ostream* out) {
    *out << c.name;
}

class SleepAgentTriggers : public ::testing::TestWithParam<Trigger> {};

TEST_P(SleepAgentTriggers, ArmsAndRegistersBeforeLettingTheSleepGoOn) {
    const Trigger& t = GetParam();
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();
    ASSERT_TRUE(t.managerMethod != nullptr ? rig.CallManager(t.managerMethod)
                                           : rig.Call("AnnounceSleep"));
    ASSERT_TRUE(rig.WaitForEvent("PrepareForSleep false")) << rig.Events();
    ASSERT_TRUE(agent.WaitForLog("holding a delay inhibitor", 2)) << agent.Log();

    // logind waited for the agent's inhibitor, and the agent let it go itself.
    EXPECT_THAT(LinesOf(rig.Events()), ElementsAreArray(t.events));
    // When it let go, the controller was armed and the server had the registration.
    const std::vector<std::string> armed = LinesOf(rig.AtRelease(1, rig.ControllerLog()));
    EXPECT_THAT(armed, Contains(StartsWith("VantoroKAP server=02004a1a7f000001")));
    EXPECT_THAT(armed, Contains(StartsWith("VantoroWP record=1000")));
    EXPECT_THAT(armed, Contains("VantoroSupportS5"));
    const std::vector<std::string> atRelease = ReadCaptureFile(rig.AtReleasePath(1, rig.Capture()));
    ASSERT_EQ(atRelease.size(), 1u);
    EXPECT_THAT(BodyOf(atRelease[0]), StartsWith("ID=agent-pc&KAP="));
    EXPECT_THAT(agent.Log(), HasSubstr("armed and registered; inhibitor released after"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SleepAgentTriggers,
    ::testing::Values(Trigger{"Lid",
                              nullptr,
                              {kInhibit, "PrepareForSleep true", kReleased, kLetGo,
                               "PrepareForSleep false", kInhibit}},
                      Trigger{"DesktopSuspend",
                              "Suspend",
                              {kInhibit, "Suspend False", "PrepareForSleep true", kReleased, kLetGo,
                               "PrepareForSleep false", kInhibit}},
                      Trigger{"Hibernate",
                              "Hibernate",
                              {kInhibit, "Hibernate False", "PrepareForSleep true", kReleased,
                               kLetGo, "PrepareForSleep false", kInhibit}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SleepAgent, ResumeIsFollowedByTheWithdrawal) {
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();
    OneSleep(rig, agent, 1);

    const std::vector<std::string> bodies = rig.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_THAT(bodies[0], StartsWith("ID=agent-pc&KAP="));
    EXPECT_EQ(bodies[1], "RID=agent-pc");
    // The wake code is read after the resume, and said.
    const std::vector<std::string> controller = LinesOf(ReadWholeFile(rig.ControllerLog()));
    ASSERT_FALSE(controller.empty());
    EXPECT_EQ(controller.back(), "GetVantoroWakeupCode");
    const std::string log = agent.Log();
    EXPECT_THAT(log, HasSubstr("withdrawn: \"agent-pc\""));
    EXPECT_THAT(log, HasSubstr("the computer woke by other means (wake code 0)"));
    EXPECT_LT(log.find("logind announced the resume"), log.find("resumed: wake code 0"));
    EXPECT_FALSE(std::filesystem::exists(rig.MarkFile()));
}

// A server that takes the connection and never answers: the agent gives up within its
// budget (1 s), well before logind's own limit (4 s here), and the sleep goes on.
TEST(SleepAgent, SilentServerDoesNotHoldTheSleepPastTheBudget) {
    AgentRig rig;
    RigOptions options;
    options.script = {ScriptStep::Silent()};
    options.settings = "server = localhost\nid = agent-pc\nbudget_ms = 1000\n";
    options.inhibitDelayMaxMs = 4000;
    START_RIG(rig, options);
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();
    OneSleep(rig, agent, 1);

    EXPECT_THAT(LinesOf(rig.Events()), ElementsAre(kInhibit, "PrepareForSleep true", kReleased,
                                                   kLetGo, "PrepareForSleep false", kInhibit));
    const std::string log = agent.Log();
    EXPECT_THAT(log, HasSubstr("not registered: the sleep goes on without a wake from the server"));
    EXPECT_THAT(log, HasSubstr("inhibitor released after"));
    // Nothing was registered, so nothing is withdrawn.
    EXPECT_THAT(rig.Bodies(), Not(Contains(StartsWith("RID="))));
    EXPECT_THAT(log, HasSubstr("resumed: this agent registered nothing for that sleep"));
}

// The agent dies while the computer sleeps (killed, as by a crash); systemd starts a new
// one. The new agent takes a fresh inhibitor, and on the resume withdraws the registration
// the old one left behind, as the mark names it.
TEST(SleepAgent, RestartedWhileAsleepWithdrawsWhatTheOldAgentLeft) {
    AgentRig rig;
    RigOptions options;
    options.resumeDelayMs = -1;
    START_RIG(rig, options);
    AgentProcess first;
    ASSERT_TRUE(rig.StartAgent(first, "first")) << first.Log();
    ASSERT_TRUE(rig.Call("AnnounceSleep"));
    ASSERT_TRUE(rig.WaitForEvent(kLetGo)) << rig.Events();
    first.Kill(SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(rig.MarkFile()));
    EXPECT_THAT(ReadWholeFile(rig.MarkFile()),
                AllOf(HasSubstr("by=agent\n"), HasSubstr("id=agent-pc\n")));

    AgentProcess second;
    ASSERT_TRUE(rig.StartAgent(second, "second")) << second.Log();
    ASSERT_TRUE(rig.Call("AnnounceResume"));
    ASSERT_TRUE(second.WaitForLog("holding a delay inhibitor", 2)) << second.Log();

    EXPECT_TRUE(second.Running());
    EXPECT_THAT(rig.Bodies(), ElementsAre(StartsWith("ID=agent-pc&KAP="), "RID=agent-pc"));
    EXPECT_THAT(second.Log(),
                AllOf(HasSubstr("withdrawing \"agent-pc\", registered by an agent that has ended"),
                      HasSubstr("withdrawn: \"agent-pc\"")));
    EXPECT_FALSE(std::filesystem::exists(rig.MarkFile()));
    EXPECT_EQ(Occurrences(rig.Events(), std::string(kInhibit) + "\n"), 3);
    EXPECT_EQ(second.Kill(SIGTERM), 0);
}

TEST(SleepAgent, TwoSleepsInARowAreEachArmedWithFreshPatterns) {
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();
    OneSleep(rig, agent, 1);
    OneSleep(rig, agent, 2);

    const std::vector<std::string> bodies = rig.Bodies();
    ASSERT_THAT(bodies, ElementsAre(StartsWith("ID=agent-pc&KAP="), "RID=agent-pc",
                                    StartsWith("ID=agent-pc&KAP="), "RID=agent-pc"));
    EXPECT_NE(bodies[0], bodies[2]);
    EXPECT_EQ(Occurrences(ReadWholeFile(rig.ControllerLog()), "VantoroKAP "), 2);
    EXPECT_EQ(Occurrences(rig.Events(), std::string(kLetGo) + "\n"), 2);
    EXPECT_EQ(Occurrences(rig.Events(), std::string(kInhibit) + "\n"), 3);
}

// The dialog's own Sleep while the agent runs: the dialog arms, registers and marks it;
// logind announces the sleep; the agent sees the mark and leaves that sleep alone.
TEST(SleepAgent, DialogsOwnSleepIsNotArmedOrRegisteredTwice) {
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();

    std::string missing;
    const std::unique_ptr<Controller> controller =
        LoadControllerFrom(VANTORO_SUBSTITUTE_LIBRARY, &missing);
    ASSERT_TRUE(missing.empty()) << missing;
    ASSERT_TRUE(FindWakeAdapter());
    ArgumentInputs inputs("localhost", "dialog-pc");
    StderrPrompts prompts;
    ArmAndSuspendWithSystemParts(kTargetSleep, inputs, prompts, *controller);
    ASSERT_TRUE(agent.WaitForLog("holding a delay inhibitor", 2)) << agent.Log();

    EXPECT_EQ(prompts.shown, 0);
    EXPECT_THAT(rig.Bodies(), ElementsAre(StartsWith("ID=dialog-pc&KAP="), "RID=dialog-pc"));
    EXPECT_EQ(Occurrences(ReadWholeFile(rig.ControllerLog()), "VantoroKAP "), 1);
    EXPECT_THAT(agent.Log(), HasSubstr("this sleep is armed already (dialog, pid " +
                                       std::to_string(::getpid()) + ")"));
    EXPECT_THAT(LinesOf(rig.Events()),
                ElementsAre(kInhibit, "Suspend False", "PrepareForSleep true", kReleased, kLetGo,
                            "PrepareForSleep false", kInhibit));
    EXPECT_FALSE(std::filesystem::exists(rig.MarkFile()));
    // The dialog's mark is no file: nothing under /run, and none held once it withdrew.
    EXPECT_FALSE(std::filesystem::exists(rig.Sysroot() + "/run"));
    EXPECT_FALSE(DialogArmedMarkHolder());
}

// No controller library on the loader's path (the unit's own case before the setting):
// the agent says why each sleep is not armed, and registers nothing.
TEST(SleepAgent, WithoutItsControllerLibraryNothingIsArmedOrRegistered) {
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    ::unsetenv("LD_LIBRARY_PATH");
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();
    OneSleep(rig, agent, 1);

    EXPECT_TRUE(rig.Bodies().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.ControllerLog()));
    const std::string log = agent.Log();
    EXPECT_THAT(log, HasSubstr("wake controller library libVantoroDLL.so not loaded: "
                               "libVantoroDLL.so: cannot open shared object file: No such file "
                               "or directory: this sleep is not armed\n"));
    EXPECT_THAT(log, Not(HasSubstr("armed: ")));
}

// controller_library names the library, so the unit needs no LD_LIBRARY_PATH.
TEST(SleepAgent, ControllerLibrarySettingIsLoadedWithoutTheLoadersPath) {
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    ::unsetenv("LD_LIBRARY_PATH");
    rig.WriteSettings(std::string("server = localhost\nid = agent-pc\ncontroller_library = ") +
                      VANTORO_SUBSTITUTE_LIBRARY + "\n");
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(agent, "agent")) << agent.Log();
    OneSleep(rig, agent, 1);
    EXPECT_THAT(rig.Bodies(), ElementsAre(StartsWith("ID=agent-pc&KAP="), "RID=agent-pc"));
    EXPECT_EQ(Occurrences(ReadWholeFile(rig.ControllerLog()), "VantoroKAP "), 1);
}

// The unit gives the agent no capability and no new privileges: one whole sleep still
// arms, registers and withdraws.
TEST(SleepAgent, ArmsAndWithdrawsWithoutAnyCapability) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "no setpriv";
    }
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    AgentProcess agent;
    ASSERT_TRUE(rig.StartAgent(
        agent, "agent",
        {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all", "--no-new-privs", "--"}))
        << agent.Log();
    const std::string status = ReadWholeFile("/proc/" + std::to_string(agent.Pid()) + "/status");
    EXPECT_THAT(status, HasSubstr("CapEff:\t0000000000000000\n"));
    EXPECT_THAT(status, HasSubstr("NoNewPrivs:\t1\n"));
    OneSleep(rig, agent, 1);
    EXPECT_THAT(rig.Bodies(), ElementsAre(StartsWith("ID=agent-pc&KAP="), "RID=agent-pc"));
    EXPECT_THAT(agent.Log(), HasSubstr("withdrawn: \"agent-pc\""));
}

// --check says what the next sleep would do, registering nothing, and its status says
// whether it would be armed.
TEST(SleepAgent, CheckSaysWhatTheNextSleepWouldDo) {
    AgentRig rig;
    START_RIG(rig, RigOptions{});
    const std::string entries =
        rig.Sysroot() + "/etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}";
    const std::string out = rig.Sysroot() + "/../check.out";
    auto check = [&] {
        ChildProcess agent(
            {"/bin/sh", "-c", "exec \"$0\" --check >\"$1\" 2>&1", VANTORO_SLEEP_AGENT, out});
        return agent.Wait();
    };

    EXPECT_EQ(check(), 0) << ReadWholeFile(out);
    std::vector<std::string> lines = LinesOf(ReadWholeFile(out));
    EXPECT_THAT(lines, Contains(StartsWith("adapter lo (127.0.0.1, 00:00:00:00:00:00): driver "
                                           "entry " +
                                           entries +
                                           "/0000 (QzHwCapability 0x8): "
                                           "taken")));
    EXPECT_THAT(lines, Contains("controller: VantoroInitSp(00:00:00:00:00:00) answered 0: "
                                "supported"));
    EXPECT_THAT(lines, Contains("server: TLS handshake with https://localhost/wowinfo.php "
                                "completed, its certificate trusted"));
    EXPECT_THAT(lines, Contains(StartsWith("DHCP lease: ")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "the next sleep would be armed: \"agent-pc\" at localhost over lo");
    EXPECT_TRUE(rig.Bodies().empty());  // a handshake, no request
    EXPECT_THAT(ReadWholeFile(rig.ControllerLog()), Not(HasSubstr("VantoroKAP")));

    // The entry names the adapter but lacks the wake bit: the line says so, and which entry.
    std::ofstream(entries + "/0000/QzHwCapability", std::ios::binary)
        << std::string("\x01\0\0\0", 4);
    EXPECT_EQ(check(), 1);
    lines = LinesOf(ReadWholeFile(out));
    EXPECT_THAT(lines, Contains("adapter lo: passed over: driver entry " + entries +
                                "/0000 names it, but its QzHwCapability 0x1 lacks the wake bit "
                                "0x8"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "the next sleep would not be armed: no wake-capable adapter (no "
              "adapter with IPv4 is named by a driver entry in " +
                  entries + " with the wake bit 0x8 in QzHwCapability)");

    // A CA the system does not trust: the handshake fails and says why.
    std::ofstream(entries + "/0000/QzHwCapability", std::ios::binary)
        << std::string("\x08\0\0\0", 4);
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    EXPECT_EQ(check(), 1);
    lines = LinesOf(ReadWholeFile(out));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("the next sleep would not be armed: no trusted TLS "
                                         "connection to localhost ("));
    EXPECT_TRUE(rig.Bodies().empty());
}

}  // namespace
}  // namespace vantoro::test
