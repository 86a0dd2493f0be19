// The Windows agent's answer to the suspend and resume power events, delivered straight
// into the service's control handler, against real servers.
#include <gtest/gtest.h>

#include "arming/armed_marker.h"
#include "tests/sleepagent/win32_agent_rig.h"

namespace vantoro::test {
namespace {

using std::chrono::milliseconds;

// Ample, so that a loaded machine does not turn a registration into a late one; the
// budget's own end is the silent server's case.
constexpr milliseconds kBudget{10000};
constexpr milliseconds kSettle{30000};

class PowerEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(FixtureDir().empty()) << "run through ctest";
        ASSERT_NE(std::getenv("VANTORO_SUBSTITUTE_LOG"), nullptr) << "run through ctest";
        ASSERT_TRUE(winsock_.ok);
    }

    // The KAP line the substitute logged last (its blob holds this sleep's patterns).
    static std::string LastKap() {
        std::string last;
        for (const std::string& line : ControllerCalls()) {
            if (line.rfind("VantoroKAP", 0) == 0) {
                last = line;
            }
        }
        return last;
    }

    WinsockUser winsock_;
};

// Two sleeps one after the other: each is armed with patterns of its own and registered
// before the handler returns, and withdrawn once after the resume, though Windows
// announces that resume twice.
TEST_F(PowerEventsTest, EachSuspendIsRegisteredBeforeTheHandlerReturnsAndWithdrawnAfterTheResume) {
    AgentRig rig("server", "PC-W1", kBudget);
    const std::size_t before = BodiesAt("server").size();
    std::vector<std::string> kaps;
    for (int sleep = 0; sleep < 2; ++sleep) {
        SCOPED_TRACE("sleep " + std::to_string(sleep + 1));
        const int kapsBefore = CountStarting(ControllerCalls(), "VantoroKAP");
        rig.PowerEvent(PBT_APMSUSPEND);

        std::vector<std::string> bodies = BodiesAt("server");
        ASSERT_EQ(bodies.size(), before + 2 * sleep + 1);
        EXPECT_EQ(bodies.back().rfind("ID=PC-W1&KAP=", 0), 0u) << bodies.back();
        EXPECT_EQ(CountStarting(ControllerCalls(), "VantoroKAP"), kapsBefore + 1);
        kaps.push_back(LastKap());
        EXPECT_NE(ReadWhole(rig.MarkPath()).find("id=PC-W1\n"), std::string::npos);
        EXPECT_TRUE(rig.Logged("armed and registered in "));

        rig.PowerEvent(PBT_APMRESUMEAUTOMATIC);
        rig.PowerEvent(PBT_APMRESUMESUSPEND);
        ASSERT_TRUE(rig.Events().WaitIdle(kSettle));
        bodies = BodiesAt("server");
        ASSERT_EQ(bodies.size(), before + 2 * sleep + 2);
        EXPECT_EQ(bodies.back(), "RID=PC-W1");
        EXPECT_FALSE(std::filesystem::exists(rig.MarkPath()));
    }
    EXPECT_NE(kaps[0], kaps[1]);
    EXPECT_EQ(rig.Pauses(), (std::vector<int>{3000, 3000}));
    EXPECT_TRUE(rig.Logged("the computer woke by other means (wake code 0)"));
    rig.PrintLog();
}

// Two suspends with no resume announced between them (a suspend that Windows gave up
// on): the second arms and registers afresh, and the one resume withdraws once.
TEST_F(PowerEventsTest, ASecondSuspendBeforeAnyResumeRegistersAfreshAndIsWithdrawnOnce) {
    AgentRig rig("server", "PC-W5", kBudget);
    const std::size_t before = BodiesAt("server").size();
    rig.PowerEvent(PBT_APMSUSPEND);
    const std::string first = LastKap();
    rig.PowerEvent(PBT_APMSUSPEND);
    std::vector<std::string> bodies = BodiesAt("server");
    ASSERT_EQ(bodies.size(), before + 2);
    EXPECT_EQ(bodies[before].rfind("ID=PC-W5&KAP=", 0), 0u) << bodies[before];
    EXPECT_EQ(bodies[before + 1].rfind("ID=PC-W5&KAP=", 0), 0u) << bodies[before + 1];
    EXPECT_NE(bodies[before], bodies[before + 1]);
    EXPECT_NE(LastKap(), first);

    rig.PowerEvent(PBT_APMRESUMEAUTOMATIC);
    rig.PowerEvent(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(rig.Events().WaitIdle(kSettle));
    bodies = BodiesAt("server");
    ASSERT_EQ(bodies.size(), before + 3);
    EXPECT_EQ(bodies.back(), "RID=PC-W5");
    EXPECT_EQ(rig.Pauses(), std::vector<int>{3000});
    EXPECT_FALSE(std::filesystem::exists(rig.MarkPath()));
    rig.PrintLog();
}

// While the dialog holds its mark, its own run arms and registers that sleep: the agent
// leaves it alone, and takes the next one once the mark is gone.
TEST_F(PowerEventsTest, ASleepTheDialogArmedIsNotArmedTwice) {
    AgentRig rig("server", "PC-W2", kBudget);
    const std::size_t before = BodiesAt("server").size();
    const int kapsBefore = CountStarting(ControllerCalls(), "VantoroKAP");
    ArmedMarker& dialog = SystemArmedMarker();
    dialog.Mark(u"localhost", u"PC-DIALOG");

    rig.PowerEvent(PBT_APMSUSPEND);
    EXPECT_EQ(BodiesAt("server").size(), before);
    EXPECT_EQ(CountStarting(ControllerCalls(), "VantoroKAP"), kapsBefore);
    EXPECT_TRUE(rig.Logged("this sleep is armed already (the dialog): not armed a second time"));
    rig.PowerEvent(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(rig.Events().WaitIdle(kSettle));
    EXPECT_EQ(BodiesAt("server").size(), before);
    EXPECT_TRUE(rig.Pauses().empty());

    dialog.Clear();
    rig.PowerEvent(PBT_APMSUSPEND);
    ASSERT_EQ(BodiesAt("server").size(), before + 1);
    EXPECT_EQ(BodiesAt("server").back().rfind("ID=PC-W2&", 0), 0u);
    rig.PowerEvent(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(rig.Events().WaitIdle(kSettle));
    EXPECT_EQ(BodiesAt("server").back(), "RID=PC-W2");
    rig.PrintLog();
}

// A server that takes the connection and never answers: the handler returns at the end
// of its budget, long before the exchange's own receive time-out (5 s) would end it, and
// the sleep goes on unregistered, so nothing is withdrawn after it.
TEST_F(PowerEventsTest, ASilentServerCostsTheSuspendNoMoreThanItsBudget) {
    const milliseconds budget{1000};
    AgentRig rig("silent", "PC-W3", budget);
    const auto start = std::chrono::steady_clock::now();
    rig.PowerEvent(PBT_APMSUSPEND);
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, budget - milliseconds(100));
    EXPECT_LT(held, milliseconds(3000));
    EXPECT_TRUE(rig.Logged("the arming still runs at the end of its budget") ||
                rig.Logged("not registered in "));

    rig.PowerEvent(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(rig.Events().WaitIdle(kSettle));
    EXPECT_TRUE(rig.Logged("not registered: the sleep goes on without a wake from the server"));
    EXPECT_TRUE(rig.Logged("resumed: this agent registered nothing for that sleep"));
    for (const std::string& body : BodiesAt("silent")) {
        EXPECT_NE(body.rfind("RID=", 0), 0u) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(rig.MarkPath()));
    rig.PrintLog();
}

struct ControlCase {
    const char* name;
    std::uint32_t control;
    std::uint32_t answer;
    int stops;  // how often the stop was asked for
};

void PrintTo(const ControlCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceControlAnswers : public ::testing::TestWithParam<ControlCase> {};

// Every control but the power events answered without an agent: before it runs and after
// it has stopped, a power event is taken and dropped.
TEST_P(ServiceControlAnswers, AnswersEachControl) {
    const ControlCase& c = GetParam();
    int stops = 0;
    ServiceControls controls{.events = nullptr, .stop = [&stops] { ++stops; }};
    EXPECT_EQ(HandleServiceControl(controls, c.control, PBT_APMSUSPEND), c.answer);
    EXPECT_EQ(stops, c.stops);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceControlAnswers,
    ::testing::Values(ControlCase{"Stop", SERVICE_CONTROL_STOP, NO_ERROR, 1},
                      ControlCase{"Shutdown", SERVICE_CONTROL_SHUTDOWN, NO_ERROR, 1},
                      ControlCase{"Interrogate", SERVICE_CONTROL_INTERROGATE, NO_ERROR, 0},
                      ControlCase{"PowerEventWithoutAnAgent", SERVICE_CONTROL_POWEREVENT, NO_ERROR,
                                  0},
                      ControlCase{"Pause", SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, 0},
                      ControlCase{"SessionChange", SERVICE_CONTROL_SESSIONCHANGE,
                                  ERROR_CALL_NOT_IMPLEMENTED, 0}));

// The pid of a process that has ended.
DWORD EndedProcessId() {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    std::wstring program = std::wstring(system, length) + L"\\cmd.exe";
    std::wstring line = L"\"" + program + L"\" /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &process)) {
        return 0;
    }
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
}

// The service stopped between a suspend and its resume: the agent that follows it
// withdraws the registration it left, by its mark, and removes the mark.
TEST_F(PowerEventsTest, ARegistrationLeftByAnEndedAgentIsWithdrawn) {
    AgentRig rig("server", "PC-W4", kBudget);
    const DWORD ended = EndedProcessId();
    ASSERT_NE(ended, 0u);
    {
        std::ofstream mark(rig.MarkPath(), std::ios::binary);
        mark << "pid=" << ended << "\nby=agent\nserver=localhost:" << PortOf("server")
             << "\nid=PC-LEFT\n";
    }
    const std::size_t before = BodiesAt("server").size();
    rig.Events().WithdrawLeftBehind();
    ASSERT_TRUE(rig.Events().WaitIdle(kSettle));
    const std::vector<std::string> bodies = BodiesAt("server");
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back(), "RID=PC-LEFT");
    EXPECT_FALSE(std::filesystem::exists(rig.MarkPath()));
    rig.PrintLog();
}

}  // namespace
}  // namespace vantoro::test
