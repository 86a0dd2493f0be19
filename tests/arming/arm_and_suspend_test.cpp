// The power command over fakes: which calls happen, in which order, and what the user saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/arming/arming_bench.h"

namespace vantoro::test {
namespace {

using ::testing::ElementsAreArray;

// Journal line of the controller's arming call with the bench's default server and adapter
// endpoints.
const std::string kArm = "KAP 192.0.2.9:18970 10.0.0.7:18971 0 1 26";
// What the journal shows when the identifier is rejected as too long.
const std::string kIdTooLong = "message " + Narrow(kIdTooLongText);

// The common head of a run that gets as far as the controller.
std::vector<std::string> Head() {
    // Every run that reaches the controller starts this way: wake-up call, socket, host look-up,
    // bind to the adapter's address on port 18971, then the receive timeout.
    return {"wakeup", "socket", "lookup wol.example.test", "bind 10.0.0.7:18971", "rcvtimeo 1000"};
}

// Takes the first list by value so it can append to it and return it, which lets calls nest.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Arming, the ack and WP steps, then the first registration with the identifier.
const std::vector<std::string> kArmAndRegister = {kArm, "AckPkt", "WP", "register ID=PC-42"};
// After resuming: another wake-up call, a 3000 pause, the withdrawal request by RID, then close.
const std::vector<std::string> kWithdraw = {"wakeup", "sleep 3000", "register RID=PC-42", "close"};

// One parameter case: the target passed to Bench::Run, the changes made to the bench before it,
// and the exact journal and standard output expected.
struct CommandRun {
    const char* name;
    int target;
    std::function<void(Bench&)> setUp;
    std::vector<std::string> journal;
    std::string standardOutput;
};

// Lets gtest print a case by its name instead of dumping the parameter as raw bytes.
void PrintTo(const CommandRun& run, std::ostream* os) {
    *os << run.name;
}

// Targets 3 and any unknown value such as 9 suspend, 4 hibernates and 5 powers off; power-off has
// no withdrawal since nothing runs after it. A soft-off support count of zero turns hibernate into
// suspend, and 0x100 counts as zero because only its low eight bits are read.
std::vector<CommandRun> Runs() {
    // Used by runs on the bench as built. Other cases show that lease 0 skips SetDHCPTimeout while
    // negative values pass through unchanged, that a 28-byte identifier is armed but a 29-byte one
    // stops before arming, that failing randomness stops before arming, that an IDExist answer
    // asks the user and closes on cancel, and that with no adapter the bind uses 0.0.0.0.
    const auto nothing = [](Bench&) {};
    return {
        {"SleepHappyPath", 3, nothing,
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"Hibernate", 4, nothing,
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Hibernate"}, kWithdraw)),
         ""},
        {"SoftOffEndsWithoutWithdrawal", 5, nothing,
         Join(Join(Head(), kArmAndRegister),
              {"lease", "SetDHCPTimeout 3600", "SupportS5", "SoftOff", "close"}),
         ""},
        {"AnyOtherTargetSleeps", 9, nothing,
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"NoSoftOffSupportTurnsHibernateIntoSleep", 4,
         [](Bench& b) { b.fakeController.supportS5 = 0; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"OnlyLowEightBitsOfSoftOffSupportCount", 5,
         [](Bench& b) { b.fakeController.supportS5 = 0x100; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"LookUpFailsNothingArmed",
         3,
         [](Bench& b) { b.fakeNetwork.addresses.clear(); },
         {"wakeup", "socket", "lookup wol.example.test", "message Connect internet fail", "close"},
         ""},
        {"BindFailsNothingArmed",
         3,
         [](Bench& b) {
             // Both codes are shown in lowercase hex: 0x2740 is 10048, printed as WSA:2740. This
             // is the only case that also writes to standard output.
             b.fakeNetwork.bindError = {{0x62, 0x2740}};
         },
         {"wakeup", "socket", "lookup wol.example.test", "bind 10.0.0.7:18971",
          "message Bind socket error Code 62 WSA:2740", "close"},
         "Bind socket error"},
        {"RegistrationRefusedLeavesControllerArmed", 3,
         [](Bench& b) { b.transport.answers = {u"Refused"}; },
         Join(Join(Head(), kArmAndRegister), {"message Refused", "close"}), ""},
        {"SuspendFailsThenWithdraws", 3, [](Bench& b) { b.fakePower.succeeds = false; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Suspend",
                    "message System go to S3 state fail\n"},
                   kWithdraw)),
         ""},
        {"HibernateFailsThenWithdraws", 4, [](Bench& b) { b.fakePower.succeeds = false; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 3600", "SupportS5", "Hibernate",
                    "message System go to S4 state fail\n"},
                   kWithdraw)),
         ""},
        {"LeaseZeroIsNotHandedOver", 3, [](Bench& b) { b.lease = 0; },
         Join(Join(Head(), kArmAndRegister), Join({"lease", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"ExpiredLeaseIsHandedOverUnchanged", 3, [](Bench& b) { b.lease = -5; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout -5", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"LeaseEndedLongAgoIsHandedOverUnchanged", 4, [](Bench& b) { b.lease = INT32_MIN; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout -2147483648", "SupportS5", "Hibernate"}, kWithdraw)),
         ""},
        {"OneSecondLeftIsHandedOver", 3, [](Bench& b) { b.lease = 1; },
         Join(Join(Head(), kArmAndRegister),
              Join({"lease", "SetDHCPTimeout 1", "SupportS5", "Suspend"}, kWithdraw)),
         ""},
        {"IdentifierOf29BytesArmsNothing", 3,
         [](Bench& b) { b.dialog.id = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012"; },
         Join(Head(), {kIdTooLong, "close"}), ""},
        {"IdentifierOf28BytesIsArmed", 5,
         [](Bench& b) { b.dialog.id = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01"; },
         Join(Head(), {"KAP 192.0.2.9:18970 10.0.0.7:18971 0 1 48", "AckPkt", "WP",
                       "register ID=ABCDEFGHIJKLMNOPQRSTUVWXYZ01", "lease", "SetDHCPTimeout 3600",
                       "SupportS5", "SoftOff", "close"}),
         ""},
        {"NoRandomnessArmsNothing", 3, [](Bench& b) { b.random.fails = true; },
         Join(Head(), {"message " + Narrow(kNoRandomnessText), "close"}), ""},
        {"IdExistsAndUserCancels", 3, [](Bench& b) { b.transport.answers = {u"IDExist"}; },
         Join(Join(Head(), kArmAndRegister),
              {"ask Warrning: ID Exist. Press OK to continue or cancel to input another ID",
               "close"}),
         ""},
        {"NoAdapterBindsToAnyAddress",
         3,
         [](Bench& b) { b.adapter = SelectedAdapterRecord{}; },
         {"wakeup", "socket", "lookup wol.example.test", "bind 0.0.0.0:18971", "rcvtimeo 1000",
          "KAP 192.0.2.9:18970 0.0.0.0:18971 0 1 26", "AckPkt", "WP", "register ID=PC-42", "lease",
          "SetDHCPTimeout 3600", "SupportS5", "Suspend", "wakeup", "sleep 3000",
          "register RID=PC-42", "close"},
         ""},
    };
}

class PowerCommand : public ::testing::TestWithParam<CommandRun> {};

// Each case gets a fresh Bench; ElementsAreArray fails on any missing, extra or reordered journal
// entry.
TEST_P(PowerCommand, CallsInOrderAndShowsWhatItShould) {
    const CommandRun& run = GetParam();
    Bench bench;
    run.setUp(bench);
    bench.Run(run.target);
    EXPECT_THAT(bench.journal, ElementsAreArray(run.journal));
    EXPECT_EQ(bench.standardOutput.str(), run.standardOutput);
}

// Each instance is named after its case, so case names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Runs, PowerCommand, ::testing::ValuesIn(Runs()),
                         [](const auto& param) { return std::string(param.param.name); });

// The lines a person or a log reads for each step of a run.
struct ProgressRun {
    const char* name;
    int target;
    std::function<void(Bench&)> setUp;
    // Expected progress lines in order; an empty list means the run said nothing.
    std::vector<std::string> lines;
};

void PrintTo(const ProgressRun& run, std::ostream* os) {
    *os << run.name;
}

// The identifier is quoted, then come the adapter endpoint and the server endpoint.
const std::string kArmedLine = "armed: \"PC-42\" on 10.0.0.7:18971, server 192.0.2.9:18970";
const std::string kRegisteredLine = "registered: \"PC-42\" at https://wol.example.test/wowinfo.php";

// Without a set-up the fake controller reports wake code 7; power-off ends with its own line since
// no resume follows; a lease of -90 is reported as ended 90 s ago; a refused registration stops
// right after the armed line; a non-ASCII identifier appears as UTF-8.
std::vector<ProgressRun> ProgressRuns() {
    return {
        {"SleepAndResume",
         3,
         [](Bench& b) { b.fakeController.wakeupCode = 21; },
         {kArmedLine, kRegisteredLine, "suspending", "resumed: wake code 21",
          "withdrawn: \"PC-42\""}},
        {"Hibernate",
         4,
         [](Bench&) {},
         {kArmedLine, kRegisteredLine, "hibernating", "resumed: wake code 7",
          "withdrawn: \"PC-42\""}},
        {"SoftOff", 5, [](Bench&) {}, {kArmedLine, kRegisteredLine, "powering off"}},
        {"SuspendRefused",
         3,
         [](Bench& b) { b.fakePower.succeeds = false; },
         {kArmedLine, kRegisteredLine, "suspending", "suspend failed", "resumed: wake code 7",
          "withdrawn: \"PC-42\""}},
        {"ExpiredLeaseIsSaid",
         3,
         [](Bench& b) { b.lease = -90; },
         {kArmedLine, kRegisteredLine, "DHCP lease ended 90 s ago: handed over as it is",
          "suspending", "resumed: wake code 7", "withdrawn: \"PC-42\""}},
        {"RefusedRegistrationStopsAfterArming",
         3,
         [](Bench& b) { b.transport.answers = {u"Fail<b>x</b>"}; },
         {kArmedLine, "https://wol.example.test/wowinfo.php: the server answered: Fail<b>x</b>"}},
        {"WithdrawalRefused",
         3,
         [](Bench& b) {
             // Answers are used in order: the registration gets Success and the withdrawal NoID.
             b.transport.answers = {u"Success", u"NoID"};
         },
         {kArmedLine, kRegisteredLine, "suspending", "resumed: wake code 7",
          "https://wol.example.test/wowinfo.php: the server answered: NoID",
          "withdrawal of \"PC-42\" failed"}},
        {"NonAsciiIdentifierIsUtf8",
         3,
         [](Bench& b) { b.dialog.id = u"PC-\u00e9\u6771"; },
         {"armed: \"PC-\u00e9\u6771\" on 10.0.0.7:18971, server 192.0.2.9:18970",
          "registered: \"PC-\u00e9\u6771\" at https://wol.example.test/wowinfo.php", "suspending",
          "resumed: wake code 7", "withdrawn: \"PC-\u00e9\u6771\""}},
        {"NothingArmedNothingSaid", 3, [](Bench& b) { b.random.fails = true; }, {}},
    };
}

class RunSteps : public ::testing::TestWithParam<ProgressRun> {};

TEST_P(RunSteps, OneLinePerStep) {
    const ProgressRun& run = GetParam();
    Bench bench;
    run.setUp(bench);
    bench.Run(run.target);
    EXPECT_THAT(bench.progress, ElementsAreArray(run.lines));
}

INSTANTIATE_TEST_SUITE_P(Runs, RunSteps, ::testing::ValuesIn(ProgressRuns()),
                         [](const auto& param) { return std::string(param.param.name); });

// Finds "&key=" and returns the 16 characters after it: for "ID=PC-42&KAP=..." and KAP, at is 8
// and the value starts at 8 + 3 + 2 = 13. A key at the very start has no ampersand, so ID cannot
// be read this way; a short tail gives fewer than 16 characters, which the size checks catch.
std::string Field(const std::string& body, const std::string& key) {
    const std::size_t at = body.find("&" + key + "=");
    return at == std::string::npos ? std::string() : body.substr(at + key.size() + 2, 16);
}

// The controller and the server must hold the very same identifier and patterns.
TEST(PowerCommandRecords, ControllerAndServerReceiveTheSamePatterns) {
    Bench bench;
    bench.Run(kTargetSleep);
    // One body for the registration and one for the withdrawal.
    ASSERT_EQ(bench.transport.bodies.size(), 2u);
    const std::string& body = bench.transport.bodies[0];
    const std::string kap = Field(body, "KAP");
    const std::string wkp = Field(body, "WKP");
    const std::string akp = Field(body, "AKP");
    ASSERT_EQ(kap.size(), 16u);
    ASSERT_EQ(wkp.size(), 16u);
    ASSERT_EQ(akp.size(), 16u);
    // Rebuilding the whole body proves the field order and that nothing else is sent.
    EXPECT_EQ(body, "ID=PC-42&KAP=" + kap + "&WKP=" + wkp + "&AKP=" + akp);

    const std::vector<std::uint8_t>& blob = bench.fakeController.blob;
    ASSERT_GE(blob.size(), 26u);
    // Bytes 2 to 6 of the arming record hold the identifier, and bytes 9 to 24 the same sixteen
    // characters of KAP that the server receives.
    EXPECT_EQ(std::string(blob.begin() + 2, blob.begin() + 7), "PC-42");
    EXPECT_EQ(std::string(blob.begin() + 9, blob.begin() + 25), kap);
    EXPECT_EQ(bench.fakeController.blobLength, 26);
    // The WKP and AKP patterns sit at offsets 2 and 4 of their own records.
    EXPECT_EQ(std::string(bench.fakeController.winfo.begin() + 2,
                          bench.fakeController.winfo.begin() + 18),
              wkp);
    EXPECT_EQ(
        std::string(bench.fakeController.wap.begin() + 4, bench.fakeController.wap.begin() + 20),
        akp);
    // Family 2 is AF_INET for both endpoints.
    EXPECT_EQ(bench.fakeController.server.family, 2);
    EXPECT_EQ(bench.fakeController.client.family, 2);

    EXPECT_EQ(bench.transport.bodies[1], "RID=PC-42");
    // Both requests go to the same address.
    const std::vector<std::u16string> url(2, u"https://wol.example.test/wowinfo.php");
    EXPECT_EQ(bench.transport.urls, url);
}

TEST(PowerCommandRecords, CheckBoxOffHandsOverAnAllZeroAckRecord) {
    Bench bench;
    bench.dialog.ack = false;
    bench.Run(kTargetSleep);
    ASSERT_FALSE(bench.transport.bodies.empty());
    EXPECT_EQ(bench.transport.bodies[0].find("&AKP="), std::string::npos);
    // Without AKP the body is ID=PC-42 (8) plus &KAP= and &WKP= with 16 characters each (21 + 21),
    // 50 in all.
    EXPECT_EQ(bench.transport.bodies[0].size(), 45u + 5u);
    // The ack record still reaches the controller, as 68 zero bytes, and the AckPkt step still
    // runs.
    EXPECT_EQ(bench.fakeController.wap, std::vector<std::uint8_t>(68, 0));
    EXPECT_THAT(bench.journal, ::testing::Contains("AckPkt"));
}

TEST(PowerCommandRecords, FreshPatternsOnEveryRun) {
    Bench bench;
    // Power-off runs send no withdrawal, so two runs leave exactly two bodies, one per
    // registration.
    bench.Run(kTargetSoftOff);
    bench.Run(kTargetSoftOff);
    ASSERT_EQ(bench.transport.bodies.size(), 2u);
    EXPECT_NE(Field(bench.transport.bodies[0], "KAP"), Field(bench.transport.bodies[1], "KAP"));
}

TEST(PowerCommandLookUp, TheLastAddressOfSeveralIsTheRemoteEndpoint) {
    Bench bench;
    bench.fakeNetwork.addresses = {{192, 0, 2, 1}, {198, 51, 100, 2}, {203, 0, 113, 3}};
    bench.Run(kTargetSoftOff);
    EXPECT_EQ(EndpointText(bench.fakeController.server), "203.0.113.3:18970");
}

TEST(LastAddressOf, WalksToTheEndOfTheList) {
    struct Case {
        std::vector<Ipv4Address> list;
        std::optional<Ipv4Address> last;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{1, 2, 3, 4}}, Ipv4Address{1, 2, 3, 4}},
        {{{1, 2, 3, 4}, {5, 6, 7, 8}}, Ipv4Address{5, 6, 7, 8}},
        {{{9, 9, 9, 9}, {5, 6, 7, 8}, {1, 2, 3, 4}}, Ipv4Address{1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LastAddressOf(c.list), c.last);
    }
}

TEST(LastAddressOfHostList, ReadsFourBytesOfEveryEntryToTheTerminator) {
    // A host entry's list, as gethostbyname hands it over.
    char first[] = {10, 0, 0, 1};
    // 192 and 200 do not fit a signed char, hence the casts; each entry is read as four bytes.
    char second[] = {static_cast<char>(192), 0, 2, static_cast<char>(200)};
    char* two[] = {first, second, nullptr};
    char* one[] = {first, nullptr};
    char* none[] = {nullptr};
    EXPECT_EQ(LastAddressOfHostList(two), (Ipv4Address{192, 0, 2, 200}));
    EXPECT_EQ(LastAddressOfHostList(one), (Ipv4Address{10, 0, 0, 1}));
    EXPECT_EQ(LastAddressOfHostList(none), std::nullopt);
    // A null list is treated like an empty one.
    EXPECT_EQ(LastAddressOfHostList(nullptr), std::nullopt);
}

TEST(BindErrorText, LowerCaseHexWithoutPrefixOrLeadingZeros) {
    // 10048 is 0x2740, and 0xABCDEF01 shows all eight digits.
    EXPECT_EQ(BindErrorText(0x62, 0x62), u"Bind socket error Code 62 WSA:62");
    EXPECT_EQ(BindErrorText(10048, 10048), u"Bind socket error Code 2740 WSA:2740");
    EXPECT_EQ(BindErrorText(0, 0xABCDEF01u), u"Bind socket error Code 0 WSA:abcdef01");
}

}  // namespace
}  // namespace vantoro::test
