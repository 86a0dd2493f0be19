// One sleep as the agent runs it, over fakes of every port: what reaches the controller,
// the server and the mark before the sleep and after the resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "sleepagent/sleep_cycle.h"
#include "tests/arming/arming_fakes.h"

namespace vantoro::test {
namespace {

using ::testing::ElementsAreArray;

class FakeMarks final : public MarkBoard, public ArmedMarker {
  public:
    explicit FakeMarks(Journal& journal) : journal_(journal) {}
    std::optional<std::string> other;
    std::optional<std::pair<std::string, std::string>> left;
    std::optional<std::string> HeldByOther() override { return other; }
    std::optional<std::pair<std::string, std::string>> LeftByEndedAgent() override { return left; }
    void ClearLeftBehind() override { journal_.push_back("clear left mark"); }
    ArmedMarker& Own() override { return *this; }
    void Mark(std::u16string_view server, std::u16string_view id) override {
        journal_.push_back("mark " + Narrow(server) + " " + Narrow(id));
    }
    void Clear() override { journal_.push_back("clear mark"); }

  private:
    Journal& journal_;
};

struct Rig {
    Journal journal;
    std::vector<std::string> log;
    FakeNetwork network{journal};
    FakeController controller{journal};
    FakeTransport transport{journal};
    SteppingRandom random;
    FakeMarks marks{journal};
    SelectedAdapterRecord adapter{{10, 0, 0, 7}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    bool adapterFound = true;
    AgentPorts ports{.controller = controller,
                     .network = network,
                     .findAdapter = [this] { return adapterFound; },
                     .adapter = adapter,
                     .lease = [](const MacAddress&) { return 3600; },
                     .random = random,
                     .exchangeWithin =
                         [this](std::u16string_view url, std::span<const std::uint8_t> body,
                                std::chrono::milliseconds limit) {
                             if (limit.count() <= 0) {
                                 journal.push_back("exchange without time left");
                             }
                             return transport.Exchange(url, body);
                         },
                     .transport = transport,
                     .sleep = [this](int ms) { journal.push_back("sleep " + std::to_string(ms)); },
                     .marks = marks,
                     .log = [this](std::string_view line) { log.emplace_back(line); }};
};

const std::vector<std::string> kArming = {"InitSp",
                                          "wakeup",
                                          "socket",
                                          "lookup wol.example.test",
                                          "bind 10.0.0.7:18971",
                                          "rcvtimeo 1000",
                                          "KAP 192.0.2.9:18970 10.0.0.7:18971 0 1 26",
                                          "AckPkt",
                                          "WP",
                                          "register ID=PC-42",
                                          "SetDHCPTimeout 3600",
                                          "SupportS5",
                                          "mark wol.example.test PC-42"};

struct CycleCase {
    const char* name;
    std::function<void(Rig&)> setUp;
    std::chrono::milliseconds budget;
    bool armed;
    std::vector<std::string> before;  // the journal once BeforeSleep has returned
    std::optional<int> wakeCode;
    std::vector<std::string> after;  // what AfterWake added
};

void PrintTo(const CycleCase& c, std::ostream* out) {
    *out << c.name;
}

class SleepCycleCases : public ::testing::TestWithParam<CycleCase> {};

TEST_P(SleepCycleCases, ArmsOnlyWhatIsItsOwnAndWithdrawsWhatWasRegistered) {
    const CycleCase& c = GetParam();
    Rig rig;
    c.setUp(rig);
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42", .ack = true},
                     rig.ports);
    EXPECT_EQ(cycle.BeforeSleep(c.budget), c.armed);
    EXPECT_THAT(rig.journal, ElementsAreArray(c.before));
    rig.journal.clear();
    EXPECT_EQ(cycle.AfterWake(), c.wakeCode);
    EXPECT_THAT(rig.journal, ElementsAreArray(c.after));
}

const std::chrono::milliseconds kAmple{60000};

INSTANTIATE_TEST_SUITE_P(
    Cases, SleepCycleCases,
    ::testing::Values(
        // The socket holding the local endpoint closes only after the withdrawal.
        CycleCase{"ArmsRegistersMarksThenWithdraws",
                  [](Rig&) {},
                  kAmple,
                  true,
                  kArming,
                  7,
                  {"wakeup", "sleep 3000", "register RID=PC-42", "clear mark", "close"}},
        CycleCase{"LeavesASleepTheDialogArmed",
                  [](Rig& r) { r.marks.other = "dialog, pid 42"; },
                  kAmple,
                  false,
                  {},
                  std::nullopt,
                  {}},
        CycleCase{"ArmsNothingWithoutAnAdapter",
                  [](Rig& r) { r.adapterFound = false; },
                  kAmple,
                  false,
                  {},
                  std::nullopt,
                  {}},
        // A spent budget lets no exchange out: the controller is armed, nothing registered.
        CycleCase{
            "RegistersNothingOnceTheBudgetIsSpent",
            [](Rig&) {},
            std::chrono::milliseconds(0),
            false,
            {"InitSp", "wakeup", "socket", "lookup wol.example.test", "bind 10.0.0.7:18971",
             "rcvtimeo 1000", "KAP 192.0.2.9:18970 10.0.0.7:18971 0 1 26", "AckPkt", "WP", "close"},
            std::nullopt,
            {}},
        CycleCase{
            "WithdrawsWhatAnEndedAgentLeft",
            [](Rig& r) {
                r.marks.other = std::nullopt;
                r.marks.left = std::make_pair("old.example.test", "OLD-PC");
                r.adapterFound = false;
            },
            kAmple,
            false,
            {},
            7,
            {"wakeup", "sleep 3000", "register RID=OLD-PC", "clear mark", "clear left mark"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SleepCycle, LeftRegistrationIsWithdrawnFromTheServerItWasMadeAt) {
    Rig rig;
    rig.adapterFound = false;
    rig.marks.left = std::make_pair("old.example.test", "OLD-PC");
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42"}, rig.ports);
    ASSERT_EQ(cycle.AfterWake(), 7);
    ASSERT_EQ(rig.transport.urls.size(), 1u);
    EXPECT_EQ(rig.transport.urls[0], u"https://old.example.test/wowinfo.php");
    EXPECT_EQ(rig.transport.bodies[0], "RID=OLD-PC");
    EXPECT_THAT(rig.log, ::testing::Contains("the computer woke by other means (wake code 7)"));
}

TEST(SleepCycle, SaysWhenTheServerWokeTheComputer) {
    Rig rig;
    rig.controller.wakeupCode = kWokenByServer;
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42"}, rig.ports);
    ASSERT_TRUE(cycle.BeforeSleep(kAmple));
    EXPECT_EQ(cycle.AfterWake(), kWokenByServer);
    EXPECT_THAT(rig.log, ::testing::Contains("the server woke the computer (wake code 1)"));
}

}  // namespace
}  // namespace vantoro::test
