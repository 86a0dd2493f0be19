// One sleep as the agent runs it, over fakes of every port: what reaches the controller,
// the server and the mark before the sleep and after the resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "sleepagent/sleep_cycle.h"
#include "tests/arming/arming_fakes.h"

namespace vantoro::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// FakeMarks stands in for both the mark board and the agent's own marker, and writes each mark
// change into the shared journal, so a case sees where marking falls among the controller and
// transport calls. `other` and `left` are returned as they are by HeldByOther and
// LeftByEndedAgent. Both start empty: no other holder and nothing left behind.
class FakeMarks final : public MarkBoard, public ArmedMarker {
  public:
    explicit FakeMarks(Journal& journal) : journal_(journal) {}
    std::optional<std::string> other;
    std::optional<std::pair<std::string, std::string>> left;
    std::optional<std::string> HeldByOther() override { return other; }
    std::optional<std::pair<std::string, std::string>> LeftByEndedAgent() override { return left; }
    void ClearLeftBehind() override { journal_.push_back("clear left mark"); }
    // Own returns this same object, so a mark set through the board's own marker lands in the same
    // journal as everything else.
    ArmedMarker& Own() override { return *this; }
    void Mark(std::u16string_view server, std::u16string_view id) override {
        journal_.push_back("mark " + Narrow(server) + " " + Narrow(id));
    }
    void Clear() override { journal_.push_back("clear mark"); }

  private:
    Journal& journal_;
};

// FakeMemory keeps remembered registrations as a set of (server, id) pairs. Remembering a pair
// already held, or forgetting one not held, changes nothing. Cases seed `held` directly to stand
// for a registration this computer made and never withdrew.
class FakeMemory final : public RegistrationMemory {
  public:
    std::set<std::pair<std::string, std::string>> held;
    bool Holds(const std::string& server, const std::string& id) override {
        return held.contains({server, id});
    }
    void Remember(const std::string& server, const std::string& id) override {
        held.insert({server, id});
    }
    void Forget(const std::string& server, const std::string& id) override {
        held.erase({server, id});
    }
};

// Rig builds one set of fakes per test and wires them into AgentPorts. Network, controller,
// transport and marks share one journal, so its order is the order in which the cycle touched
// them. The fakes are declared before `ports` because members are initialised in declaration order
// and `ports` is built from them.
struct Rig {
    Journal journal;
    FakeMemory memory;
    std::vector<std::string> log;
    FakeNetwork network{journal};
    FakeController controller{journal};
    FakeTransport transport{journal};
    SteppingRandom random;
    FakeMarks marks{journal};
    SelectedAdapterRecord adapter{{10, 0, 0, 7}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    // findAdapter writes its reason whether or not it succeeds. Only when adapterFound is false
    // does NoAdapterSaysWhy expect that reason at the end of the log line.
    bool adapterFound = true;
    AgentPorts ports{.controller = controller,
                     .network = network,
                     .findAdapter =
                         [this](std::string& why) {
                             why = "no driver entry names eth0";
                             return adapterFound;
                         },
                     .adapter = adapter,
                     .lease = [](const MacAddress&) { return 3600; },
                     .random = random,
                     .exchangeWithin =
                         [this](std::u16string_view url, std::span<const std::uint8_t> body,
                                std::chrono::milliseconds limit) {
                             // A limit of zero or less is journaled rather than refused, so a case
                             // would show an exchange sent with no time left. The spent-budget
                             // case expects neither this line nor any register line, so no
                             // exchange is attempted at all.
                             if (limit.count() <= 0) {
                                 journal.push_back("exchange without time left");
                             }
                             return transport.Exchange(url, body);
                         },
                     .transport = transport,
                     .sleep = [this](int ms) { journal.push_back("sleep " + std::to_string(ms)); },
                     .marks = marks,
                     .log = [this](std::string_view line) { log.emplace_back(line); },
                     .memory = &memory};
};

// kArming is the whole journal of a successful BeforeSleep with the default fakes. It covers
// controller set-up, the socket bound and aimed at the looked-up server, the keep-alive pattern,
// registration with ID=PC-42, the lease and S5 settings, and finally the mark. The mark is
// expected only after the register line.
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

// setUp adjusts the rig before the cycle is built. `armed` and `wakeCode` are what BeforeSleep and
// AfterWake must return; wakeCode is std::nullopt in the cases where AfterWake is expected to add
// nothing to the journal.
struct CycleCase {
    const char* name;
    std::function<void(Rig&)> setUp;
    std::chrono::milliseconds budget;
    bool armed;
    std::vector<std::string> before;  // the journal once BeforeSleep has returned
    std::optional<int> wakeCode;
    std::vector<std::string> after;  // what AfterWake added
};

// PrintTo lets gtest show a failing parameter by its case name instead of dumping every field.
void PrintTo(const CycleCase& c, std::ostream* out) {
    *out << c.name;
}

class SleepCycleCases : public ::testing::TestWithParam<CycleCase> {};

// The journal is cleared between the two calls, so `after` is compared only with what AfterWake
// added.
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

// 60 s leaves every fake exchange ample time; the only other budget these cycle cases use is zero.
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
                // No other holder and no adapter means BeforeSleep arms nothing. AfterWake still
                // withdraws OLD-PC, the registration named by the left mark, and then clears that
                // mark.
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

// The withdrawal goes to the server recorded in the left mark, not to the configured
// wol.example.test. Exactly one URL is recorded, so nothing else was sent. 7 is the wake code
// AfterWake returns with the default fakes, and it is logged as a wake by other means.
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

// Setting the controller's wake code to kWokenByServer switches the log line to the server
// wording, and that line shows code 1.
TEST(SleepCycle, SaysWhenTheServerWokeTheComputer) {
    Rig rig;
    rig.controller.wakeupCode = kWokenByServer;
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42"}, rig.ports);
    ASSERT_TRUE(cycle.BeforeSleep(kAmple));
    EXPECT_EQ(cycle.AfterWake(), kWokenByServer);
    EXPECT_THAT(rig.log, ::testing::Contains("the server woke the computer (wake code 1)"));
}

// The agent reports a sleep as armed only when the controller took the arming: a library
// that cannot be used, or a controller that refuses the adapter, arm and register nothing.
struct RefusalCase {
    // setUp breaks one part of the rig; `journal` is the whole journal expected from BeforeSleep,
    // and `says` the single log line expected.
    const char* name;
    std::function<void(Rig&)> setUp;
    std::vector<std::string> journal;
    const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class SleepCycleRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Besides returning false, each refusal sends no body and remembers nothing. ElementsAre on the
// log demands exactly one line.
TEST_P(SleepCycleRefusals, ArmNothingAndSayWhyInOneLine) {
    const RefusalCase& c = GetParam();
    Rig rig;
    c.setUp(rig);
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42"}, rig.ports);
    EXPECT_FALSE(cycle.BeforeSleep(kAmple));
    EXPECT_THAT(rig.journal, ElementsAreArray(c.journal));
    EXPECT_THAT(rig.log, ElementsAre(c.says));
    EXPECT_TRUE(rig.transport.bodies.empty());
    EXPECT_TRUE(rig.memory.held.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SleepCycleRefusals,
    ::testing::Values(
        RefusalCase{"LibraryMissing",
                    [](Rig& r) {
                        // The problem text is set before the cycle is built, and the expected
                        // journal is empty: BeforeSleep refuses without a single controller call,
                        // and the log line is this text with ": this sleep is not armed" appended.
                        r.ports.controllerProblem =
                            "wake controller library libVantoroDLL.so not loaded: no such file";
                    },
                    {},
                    "wake controller library libVantoroDLL.so not loaded: no such file: this "
                    "sleep is not armed"},
        RefusalCase{"ControllerRefusesTheAdapter",
                    [](Rig& r) { r.controller.initSp = 3; },
                    {"InitSp"},
                    "the controller does not support adapter 02:11:22:33:44:55 (VantoroInitSp "
                    "answered 3): this sleep is not armed"},
        RefusalCase{"NoAdapterSaysWhy",
                    [](Rig& r) { r.adapterFound = false; },
                    {},
                    "no wake-capable adapter: this sleep is not armed (no driver entry names "
                    "eth0)"}),
    [](const auto& param) { return std::string(param.param.name); });

// "IDExist": overwritten only when this computer left that registration (it remembers
// what it registered and has not withdrawn) or the settings say overwrite = yes.
struct CollisionCase {
    // `remembered` seeds memory with this computer's pair, `overwriteSetting` sets overwrite in
    // the settings, and `overwrites` is the expected outcome.
    const char* name;
    bool remembered;
    bool overwriteSetting;
    bool overwrites;
};

void PrintTo(const CollisionCase& c, std::ostream* out) {
    *out << c.name;
}

class SleepCycleCollisions : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(SleepCycleCollisions, OverwriteOnlyWhatThisComputerLeftOrTheSettingsAllow) {
    const CollisionCase& c = GetParam();
    Rig rig;
    if (c.remembered) {
        rig.memory.held.insert({"wol.example.test", "PC-42"});
    }
    // The first registration is answered IDExist and the next one Success. An overwrite therefore
    // sends a second body ending in "&OW=1" and remembers the pair. A refusal sends one body,
    // remembers nothing, and leaves AfterWake with nothing to withdraw.
    rig.transport.answers = {u"IDExist", u"Success"};
    SleepCycle cycle(
        AgentSettings{.server = "wol.example.test", .id = "PC-42", .overwrite = c.overwriteSetting},
        rig.ports);
    EXPECT_EQ(cycle.BeforeSleep(kAmple), c.overwrites);
    if (c.overwrites) {
        ASSERT_EQ(rig.transport.bodies.size(), 2u);
        EXPECT_THAT(rig.transport.bodies[1], ::testing::EndsWith("&OW=1"));
        EXPECT_THAT(rig.memory.held, ElementsAre(std::make_pair(std::string("wol.example.test"),
                                                                std::string("PC-42"))));
    } else {
        ASSERT_EQ(rig.transport.bodies.size(), 1u);
        EXPECT_THAT(rig.log,
                    Contains("\"PC-42\" is registered at wol.example.test already, and not by "
                             "this computer as far as it knows: not overwritten, this sleep is "
                             "not armed (overwrite = yes in sleep-agent.conf takes it over)"));
        EXPECT_TRUE(rig.memory.held.empty());
        EXPECT_EQ(cycle.AfterWake(), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepCycleCollisions,
                         ::testing::Values(CollisionCase{"Unknown", false, false, false},
                                           CollisionCase{"LeftByThisComputer", true, false, true},
                                           CollisionCase{"AllowedBySettings", false, true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// What this computer registered is remembered until a withdrawal succeeds; a withdrawal
// answered "IDExist" is overwritten only for such a registration.
TEST(SleepCycle, RemembersItsRegistrationUntilTheWithdrawalSucceeds) {
    // The sequence runs in order. A successful sleep remembers its pair. A withdrawal answered
    // "Busy" keeps it remembered. The next BeforeSleep then meets IDExist for its own id and
    // overwrites. That sleep's withdrawal, answered IDExist, is resent with &OW=1 and forgotten on
    // Success.
    Rig rig;
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42"}, rig.ports);
    ASSERT_TRUE(cycle.BeforeSleep(kAmple));
    EXPECT_TRUE(rig.memory.Holds("wol.example.test", "PC-42"));

    rig.transport.answers = {u"Busy"};
    cycle.AfterWake();
    EXPECT_TRUE(rig.memory.Holds("wol.example.test", "PC-42"));

    // The next sleep finds its own registration still there: it is this computer's.
    rig.transport.answers = {u"IDExist", u"Success"};
    ASSERT_TRUE(cycle.BeforeSleep(kAmple));
    // The answers are set again for the withdrawal, and the bodies cleared, so the check sees only
    // the two withdrawal bodies.
    rig.transport.answers = {u"IDExist", u"Success"};
    rig.transport.bodies.clear();
    cycle.AfterWake();
    EXPECT_THAT(rig.transport.bodies, ElementsAre("RID=PC-42", "RID=PC-42&OW=1"));
    EXPECT_FALSE(rig.memory.Holds("wol.example.test", "PC-42"));
}

// The left OLD-PC is not in memory and overwrite is off. An IDExist answer to its withdrawal
// therefore ends with the one body and an explaining log line; the queued Success is never used.
TEST(SleepCycle, WithdrawalAnsweredIdExistForARegistrationNotItsOwnIsNotOverwritten) {
    Rig rig;
    rig.adapterFound = false;
    rig.marks.left = std::make_pair("old.example.test", "OLD-PC");
    rig.transport.answers = {u"IDExist", u"Success"};
    SleepCycle cycle(AgentSettings{.server = "wol.example.test", .id = "PC-42"}, rig.ports);
    cycle.AfterWake();
    EXPECT_THAT(rig.transport.bodies, ElementsAre("RID=OLD-PC"));
    EXPECT_THAT(rig.log, Contains("the withdrawal of \"OLD-PC\" at old.example.test was answered "
                                  "IDExist, and this computer does not remember registering it: "
                                  "not overwritten (overwrite = yes in sleep-agent.conf allows "
                                  "it)"));
}

}  // namespace
}  // namespace vantoro::test
