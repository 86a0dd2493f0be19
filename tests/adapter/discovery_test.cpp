// The selection rule and the lease rule over fake sources.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "adapter/adapter.h"
#include "tests/adapter/fake_sources.h"

namespace vantoro {
namespace {

using testing::Driver;
using testing::FakeAdapterList;
using testing::FakeClock;
using testing::FakeDhcpRecords;
using testing::FakeDriver;
using testing::FakeDriverEntries;
using testing::UnreadableDriver;

// Three distinct hardware addresses, so a case can tell which adapter was recorded; the survey
// prints kMacA as 00:1b:21:0a:0b:0c.
constexpr MacAddress kMacA{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
constexpr MacAddress kMacB{0x00, 0x1b, 0x21, 0x0d, 0x0e, 0x0f};
constexpr MacAddress kMacC{0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

// Builds an adapter as the list reports it: its name, its unicast addresses in order, its hardware
// address and whether it is up.
AdapterEntry Adapter(std::string name, std::vector<Ipv4Address> unicast, MacAddress mac, bool up) {
    return AdapterEntry{std::move(name), std::move(unicast), mac, up};
}

// An all-zero record, what a case expects when nothing was chosen and the record started empty.
const SelectedAdapterRecord kZero{};
// What the record held before discovery ran, where a case must show that nothing wrote it.
const SelectedAdapterRecord kEarlier{{10, 9, 8, 7}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

// One selection case: the fake driver entries and adapter list, whether discovery reports success,
// the record it leaves, and what it prints.
struct SelectionCase {
    const char* label;
    std::vector<FakeDriver> drivers;
    AdapterList list;
    bool found;
    SelectedAdapterRecord expected;
    // Every passing case expects nothing printed; only a failed fetch writes text.
    std::string output = "";
    // The record's contents before the call; cases that check that nothing was written start from
    // kEarlier.
    SelectedAdapterRecord before = kZero;
    // False makes the fake's Open fail, so no driver entry can qualify.
    bool classOpens = true;
    // What the fake returns as text for the failure status; nullopt leaves only the first output
    // line.
    std::optional<std::string> statusText = std::nullopt;
};

// Starts from an entry with the given name and replaces its capability bytes and reported length,
// so a case can report a length that differs from the bytes held.
FakeDriver WithCapability(std::vector<std::uint8_t> bytes, std::optional<std::size_t> length,
                          const std::string& name) {
    FakeDriver d = Driver(0, name);
    d.capability = std::move(bytes);
    d.capabilityLength = length;
    return d;
}

// An entry with the wake bit whose id bytes and reported length are set raw, without the
// terminating NUL that Driver adds.
FakeDriver WithRawId(std::string raw, std::size_t length) {
    FakeDriver d = Driver(kWakeCapabilityBit, "");
    d.adapterID = std::move(raw);
    d.adapterIDLength = length;
    return d;
}

// Reported lengths are trusted no further than the field: a 1-byte capability is padded with zeros
// and qualifies, while a capability or id length claiming 4096 bytes refuses the entry. In
// ListCannotBeFetched, status 111 prints the fixed first line, then a tab, "Error: " and the
// fake's text, and the record stays kEarlier; for 0x2000FFFF the fake has no text, so only the
// first line appears.
std::vector<SelectionCase> SelectionCases() {
    const std::string eth0 = "{5A1C2B3D-0000-4000-8000-000000000001}";
    const std::string eth1 = "{5A1C2B3D-0000-4000-8000-000000000002}";
    const std::string eth2 = "{5A1C2B3D-0000-4000-8000-000000000003}";
    const Ipv4Address a20{192, 168, 1, 20};
    const Ipv4Address a30{192, 168, 1, 30};
    const Ipv4Address a40{10, 0, 0, 40};
    const Ipv4Address zero{0, 0, 0, 0};
    return {
        {"NoDriverCapable",
         {Driver(0x0, eth0), Driver(0x0, eth1)},
         {0, {Adapter(eth0, {a20}, kMacA, true), Adapter(eth1, {a30}, kMacB, true)}},
         false,
         kZero},
        {"CapableButNoNameMatches",
         {Driver(0x8, "{5A1C2B3D-0000-4000-8000-0000000000FF}")},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"NameDiffersInLetterCaseOnly",
         {Driver(0x8, "{5a1c2b3d-0000-4000-8000-000000000001}")},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"OtherBitsOnly",
         {Driver(0xFFFFFFF7, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"CapabilityLargerThanFourBytes",
         {WithCapability({0x08, 0, 0, 0, 0, 0, 0, 0}, 8, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"ShortCapabilityCountsMissingBytesAsZero",
         {WithCapability({0x08}, 1, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         true,
         {a20, kMacA}},
        {"CapabilityMissing",
         {WithCapability({0x08, 0, 0, 0}, std::nullopt, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"CapabilityEmpty",
         {WithCapability({}, 0, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"UnreadableEntryIsSkipped",
         {UnreadableDriver(), Driver(0x8, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         true,
         {a20, kMacA}},
        {"LaterEntryOfSameNameQualifies",
         {Driver(0x8, eth1), Driver(0x0, eth0), Driver(0x8, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         true,
         {a20, kMacA}},
        {"ClassListCannotBeOpened",
         {Driver(0x8, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero,
         "",
         kZero,
         false},
        {"IdWithoutNulDoesNotMatchLongerNameByPrefix",
         {WithRawId(eth0.substr(0, eth0.size() - 1), eth0.size() - 1)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"IdWithoutNulMatchesTheSameText",
         {WithRawId(eth0, eth0.size())},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         true,
         {a20, kMacA}},
        {"IdLengthBeyondItsFieldIsNotRead",
         {WithRawId(eth0 + std::string(1, '\0'), 4096)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"CapabilityLengthBeyondItsFieldIsNotRead",
         {WithCapability({0x08, 0, 0, 0}, 4096, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, true)}},
         false,
         kZero},
        {"SingleCapableAdapterDown",
         {Driver(0x8, eth0)},
         {0, {Adapter(eth0, {a20}, kMacA, false)}},
         true,
         {a20, kMacA}},
        {"OnlyTheFirstUnicastAddressCounts",
         {Driver(0x8, eth0)},
         {0, {Adapter(eth0, {a20, a30}, kMacA, false)}},
         true,
         {a20, kMacA}},
        {"FirstDownThenUp",
         {Driver(0x8, eth0), Driver(0x8, eth1)},
         {0, {Adapter(eth0, {a20}, kMacA, false), Adapter(eth1, {a30}, kMacB, true)}},
         true,
         {a30, kMacB}},
        {"FirstUpWinsOverLaterUp",
         {Driver(0x8, eth0), Driver(0x8, eth1)},
         {0, {Adapter(eth0, {a20}, kMacA, true), Adapter(eth1, {a30}, kMacB, true)}},
         true,
         {a20, kMacA}},
        {"BothDownLaterRecorded",
         {Driver(0x8, eth0), Driver(0x8, eth1)},
         {0, {Adapter(eth0, {a20}, kMacA, false), Adapter(eth1, {a30}, kMacB, false)}},
         true,
         {a30, kMacB}},
        {"FirstZeroAddressThenUp",
         {Driver(0x8, eth0), Driver(0x8, eth1)},
         {0, {Adapter(eth0, {zero}, kMacA, false), Adapter(eth1, {a30}, kMacB, true)}},
         false,
         kZero},
        {"ZeroOctetEndsTheWalkWhateverFollows",
         {Driver(0x8, eth0), Driver(0x8, eth1)},
         {0, {Adapter(eth0, {{0, 1, 2, 3}, a20}, kMacA, true), Adapter(eth1, {a30}, kMacB, true)}},
         false,
         kZero},
        {"DownThenZeroAddressThenUp",
         {Driver(0x8, eth0), Driver(0x8, eth1), Driver(0x8, eth2)},
         {0,
          {Adapter(eth0, {a20}, kMacA, false), Adapter(eth1, {zero}, kMacB, true),
           Adapter(eth2, {a40}, kMacC, true)}},
         true,
         {a20, kMacA}},
        {"CapableWithoutAnyAddressIsPassedOver",
         {Driver(0x8, eth0), Driver(0x8, eth1)},
         {0, {Adapter(eth0, {}, kMacA, true), Adapter(eth1, {a30}, kMacB, true)}},
         true,
         {a30, kMacB}},
        {"NotCapableAdaptersArePassedOverWhateverTheirState",
         {Driver(0x8, eth1)},
         {0, {Adapter(eth0, {zero}, kMacA, true), Adapter(eth1, {a30}, kMacB, false)}},
         true,
         {a30, kMacB}},
        {"EmptyList", {Driver(0x8, eth0)}, {0, {}}, false, kZero},
        {"ListCannotBeFetched",
         {Driver(0x8, eth0)},
         {111, {}},
         false,
         kEarlier,
         "Call to GetAdaptersAddresses failed.\n"
         "\tError: The data area passed to a system call is too small.\r\n",
         kEarlier,
         true,
         "The data area passed to a system call is too small.\r\n"},
        {"ListCannotBeFetchedAndSystemHasNoText",
         {Driver(0x8, eth0)},
         {0x2000FFFF, {}},
         false,
         kEarlier,
         "Call to GetAdaptersAddresses failed.\n",
         kEarlier},
    };
}

// Prints only the label, so gtest names a failing case instead of dumping its fields.
void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.label;
}

class SelectionRule : public ::testing::TestWithParam<SelectionCase> {};

// Each case calls discovery exactly once; the fake counts fetches, and a failed status must be the
// one passed to StatusText.
TEST_P(SelectionRule, RecordsTheAdapterTheRuleChooses) {
    const SelectionCase& c = GetParam();
    FakeDriverEntries drivers(c.drivers, c.classOpens);
    FakeAdapterList adapters(c.list, c.statusText);
    std::ostringstream out;
    SelectedAdapterRecord record = c.before;

    EXPECT_EQ(FindWakeAdapter(drivers, adapters, out, record), c.found);
    EXPECT_EQ(record.ipAddress, c.expected.ipAddress);
    EXPECT_EQ(record.macAddress, c.expected.macAddress);
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(adapters.fetched, 1);
    if (c.list.status != 0) {
        ASSERT_TRUE(adapters.askedStatus.has_value());
        EXPECT_EQ(*adapters.askedStatus, c.list.status);
    }
}

// The label names each instance, so labels must stay unique and be valid gtest names.
INSTANTIATE_TEST_SUITE_P(Adapters, SelectionRule, ::testing::ValuesIn(SelectionCases()),
                         [](const auto& row) { return std::string(row.param.label); });

// The same walk as lines a person reads: every adapter's verdict, with the entry it rests on.
TEST(Survey, NamesEveryAdapterWithTheDriverEntryItsVerdictRestsOn) {
    // One survey case: the lines expected in adapter order and the reason given when nothing is
    // chosen.
    struct Case {
        const char* label;
        std::vector<FakeDriver> drivers;
        AdapterList list;
        std::vector<std::string> lines;
        std::string why;  // empty: an adapter was chosen
    };
    const Ipv4Address a20{192, 168, 1, 20};
    const Ipv4Address a30{192, 168, 1, 30};
    const Ipv4Address zero{0, 0, 0, 0};
    // Present, but with no reported capability length, which the survey reports as no
    // QzHwCapability of 1 to 4 bytes.
    FakeDriver noCapability = Driver(0, "eth1");
    noCapability.capabilityLength = std::nullopt;
    // EachReason passes over eth0 (bit 0x1 only), eth1 (no capability) and wlan0 (no entry). It
    // remembers eth2 because it is down, takes eth3 as the first one up, and never reaches eth4.
    // Entries are numbered by their read index.
    const Case cases[] = {
        {"EachReason",
         {Driver(0x1, "eth0"), noCapability, Driver(0x8, "eth2"), Driver(0x8, "eth3")},
         {0,
          {Adapter("eth0", {a20}, kMacA, true), Adapter("eth1", {a20}, kMacA, true),
           Adapter("wlan0", {a20}, kMacA, true), Adapter("eth2", {a20}, kMacA, false),
           Adapter("eth3", {a30}, kMacB, true), Adapter("eth4", {a30}, kMacB, true)}},
         {"eth0: passed over: driver entry #0 names it, but its QzHwCapability 0x1 lacks "
          "the wake bit 0x8",
          "eth1: passed over: driver entry #1 names it, but it has no QzHwCapability of 1 "
          "to 4 bytes",
          "wlan0: passed over: no driver entry in the driver entries (4 read) has "
          "NetCfgInstanceId \"wlan0\"",
          "eth2 (192.168.1.20, 00:1b:21:0a:0b:0c): driver entry #2 (QzHwCapability 0x8): "
          "taken unless an adapter after it is up, as it is not",
          "eth3 (192.168.1.30, 00:1b:21:0d:0e:0f): driver entry #3 (QzHwCapability 0x8): "
          "taken",
          "eth4: not looked at, the search ended at eth3"},
         ""},
        {"NoneCapable",
         {},
         {0, {Adapter("eth0", {a20}, kMacA, true)}},
         {"eth0: passed over: there is no driver entry in the driver entries"},
         "no adapter with IPv4 is named by a driver entry in the driver entries with the wake "
         "bit 0x8 in QzHwCapability"},
        {"ZeroAddressEndsTheSearch",
         {Driver(0x8, "eth0")},
         {0, {Adapter("eth0", {zero}, kMacA, true)}},
         {"eth0: driver entry #0 (QzHwCapability 0x8) names it, but its first address "
          "0.0.0.0 is no address: the search ends here"},
         "the search ended at eth0, whose first address is no address"},
        {"NoAdapter", {Driver(0x8, "eth0")}, {0, {}}, {}, "the system lists no adapter with IPv4"},
    };
    // A fresh pair of fakes for each case, so counts and reads do not carry over.
    for (const Case& c : cases) {
        FakeDriverEntries drivers(c.drivers);
        FakeAdapterList adapters(c.list);
        const AdapterSurvey survey = SurveyWakeAdapters(drivers, adapters);
        EXPECT_EQ(survey.lines, c.lines) << c.label;
        EXPECT_EQ(survey.why, c.why) << c.label;
        // A survey chooses exactly when it gives no reason.
        EXPECT_EQ(survey.chosen.has_value(), c.why.empty()) << c.label;
    }
}

// IsWakeCapableAdapter keeps no position between calls: each call opens the source anew, hence
// opened is 2, and scans from index 0.
TEST(RegistryScan, EveryCallStartsAgainAtTheFirstEntry) {
    FakeDriverEntries drivers({Driver(0x0, "a"), Driver(0x8, "b")});
    EXPECT_EQ(IsWakeCapableAdapter(drivers, "b"), 1);
    EXPECT_EQ(IsWakeCapableAdapter(drivers, "c"), 0);
    EXPECT_EQ(drivers.opened, 2);
    // The first call stops at the match; the second runs to the end.
    EXPECT_EQ(drivers.reads, (std::vector<std::uint32_t>{0, 1, 0, 1, 2}));
}

// A null name matches no entry, even one whose id is the empty string.
TEST(RegistryScan, NoNameMatchesNothing) {
    FakeDriverEntries drivers({Driver(0x8, "")});
    EXPECT_EQ(IsWakeCapableAdapter(drivers, nullptr), 0);
}

// One lease case: the DHCP records the fake returns (nullopt when unavailable), the clock's time,
// the hardware address asked for and the seconds expected.
struct LeaseCase {
    const char* label;
    std::optional<std::vector<DhcpRecord>> records;
    std::int32_t now;
    MacAddress asked;
    std::int32_t expected;
};

// A fixed time well inside the signed 32-bit range, so now plus two hours cannot overflow.
constexpr std::int32_t kNow = 1'800'000'000;

std::vector<LeaseCase> LeaseCases() {
    // The remaining seconds are expiry minus now, taken from the first record for the address that
    // has DHCP on; a record with DHCP off is skipped. An unknown address, a missing or empty list,
    // a negative expiry or a negative clock all give 0. An expired lease gives a negative count:
    // kNow - 250 gives -250, and the extremes 0x7FFFFFFF - 0 and 0 - 0x7FFFFFFF come back whole.
    return {
        {"RunsOutInAnHour", {{{kMacA, true, kNow + 3600}}}, kNow, kMacA, 3600},
        {"ExpiryPassed", {{{kMacA, true, kNow - 250}}}, kNow, kMacA, -250},
        {"DhcpOff", {{{kMacA, false, kNow + 3600}}}, kNow, kMacA, 0},
        {"DhcpOffThenSameAddressOn",
         {{{kMacA, false, kNow + 3600}, {kMacB, true, kNow + 60}, {kMacA, true, kNow + 7200}}},
         kNow,
         kMacA,
         7200},
        {"FirstRecordWithDhcpOnDecides",
         {{{kMacA, true, kNow + 100}, {kMacA, true, kNow + 200}}},
         kNow,
         kMacA,
         100},
        {"UnknownAddress", {{{kMacA, true, kNow + 3600}}}, kNow, kMacC, 0},
        {"ListUnavailable", std::nullopt, kNow, kMacA, 0},
        {"EmptyList", std::vector<DhcpRecord>{}, kNow, kMacA, 0},
        {"NegativeExpiry", {{{kMacA, true, -5}}}, kNow, kMacA, 0},
        {"ClockBeyondItsRange", {{{kMacA, true, kNow + 3600}}}, -1, kMacA, 0},
        {"WholeRange", {{{kMacA, true, 0x7FFFFFFF}}}, 0, kMacA, 0x7FFFFFFF},
        {"WholeRangeBackwards", {{{kMacA, true, 0}}}, 0x7FFFFFFF, kMacA, -0x7FFFFFFF},
    };
}

void PrintTo(const LeaseCase& c, std::ostream* os) {
    *os << c.label;
}

class LeaseRule : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseRule, TellsTheSecondsLeft) {
    const LeaseCase& c = GetParam();
    FakeDhcpRecords records(c.records);
    FakeClock clock(c.now);
    EXPECT_EQ(GetDhcpLeaseRemaining(records, clock, c.asked), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Leases, LeaseRule, ::testing::ValuesIn(LeaseCases()),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(SystemClock, TellsTheCurrentTime) {
    // Brackets the call between two readings of time(), so the agent's clock must count the same
    // seconds as time() and fit them in 32 bits.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int32_t now = SystemClock().Now();
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vantoro
