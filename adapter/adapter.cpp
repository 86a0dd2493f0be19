/*
 * Picks the adapter that a driver entry marks with the wake bit, and reads the seconds left on a
 * DHCP lease, over injected sources so the rules can run against fixtures. SurveyWakeAdapters
 * fetches the adapter list. For each adapter, MatchDriverEntry walks the driver entries for one
 * whose NetCfgInstanceId equals the adapter name and whose QzHwCapability has the wake bit, and
 * the survey keeps a line per adapter plus the chosen address and MAC. TakeSurvey turns a survey
 * into FindWakeAdapter's result. GetDhcpLeaseRemaining subtracts the clock's time from the first
 * DHCP-enabled record for a MAC, and the argument-free overloads build the system sources afresh
 * for each call.
 */
#include "adapter/adapter.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>

namespace vantoro {

// Zero-initialised as a namespace-scope object; only the system FindWakeAdapter overloads assign
// it, and only when they return true.
SelectedAdapterRecord SelectedAdapter;

namespace {

// Bytes the value does not supply count as zero; a length beyond the field is a failed read.
std::optional<std::uint32_t> CapabilityValue(const DriverEntry& entry) {
    // Bytes are combined least significant first: a length of 2 with bytes 08 00 gives 0x8, and a
    // length of 0 gives 0, which lacks the wake bit.
    if (!entry.capabilityLength || *entry.capabilityLength > entry.capability.size()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < *entry.capabilityLength; ++i) {
        value |= static_cast<std::uint32_t>(entry.capability[i]) << (8 * i);
    }
    return value;
}

// The stored text ends at its first NUL or at the reported length, whichever comes first,
// so a value stored without its terminator cannot match a longer name by its prefix.
std::optional<std::string_view> AdapterIdText(const DriverEntry& entry) {
    if (!entry.adapterIDLength || *entry.adapterIDLength > entry.adapterID.size()) {
        return std::nullopt;
    }
    const std::string_view stored(entry.adapterID.data(), *entry.adapterIDLength);
    // A length of 6 over "eth0\0x" yields "eth0"; with no NUL the whole reported length is kept.
    return stored.substr(0, stored.find('\0'));
}

class TimeClock final : public Clock {
  public:
    std::int32_t Now() override {
        const std::time_t now = std::time(nullptr);
        // time() reports failure as -1, which the first test also catches; a time past the 32-bit
        // range gives -1 too, which GetDhcpLeaseRemaining turns into 0.
        if (now < 0 || now > std::numeric_limits<std::int32_t>::max()) {
            return -1;
        }
        return static_cast<std::int32_t>(now);
    }
};

}  // namespace

Clock& SystemClock() {
    // One instance for the whole process, built on first use.
    static TimeClock clock;
    return clock;
}

// Each byte becomes two lowercase digits, high nibble first, with a colon before every byte but
// the first; a byte 0x0a gives "0a".
std::string MacText(const MacAddress& mac) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : mac) {
        if (!text.empty()) {
            text += ':';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// Bytes are printed in array order, so an address held in network byte order reads in the usual
// dotted form.
std::string Ipv4Text(const Ipv4Address& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]);
}

std::string HexNumber(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // A do-while so that zero still yields one digit, "0"; digits are prepended, so 0x2000ffff
    // comes out as "2000ffff", with no leading zeros.
    do {
        text.insert(text.begin(), kDigits[value & 0xFu]);
        value >>= 4;
    } while (value != 0);
    return text;
}

namespace {

std::string Hex(std::uint32_t value) {
    return "0x" + HexNumber(value);
}

// Whether a driver entry with the wake bit names the adapter, and which entry the verdict
// rests on (the matching one, or the nearest miss), for a person to read.
struct DriverMatch {
    bool capable = false;
    std::string because;
};

// The source is opened afresh on each call, so every adapter in a survey sees the entries as they
// are then. Entries are read by index from 0 until End, and unreadable ones are skipped. An entry
// that names the adapter but lacks the wake bit only records the first such near miss while the
// walk goes on, so a later entry naming it with the bit still makes it capable. An entry with the
// bit that names another adapter is passed by.
DriverMatch MatchDriverEntry(DriverEntrySource& drivers, const char* name) {
    if (name == nullptr) {
        return {false, "it has no name"};
    }
    if (!drivers.Open()) {
        return {false, drivers.Where() + " cannot be read"};
    }
    const std::string_view wanted(name);
    std::string nearMiss;
    for (std::uint32_t index = 0;; ++index) {
        DriverEntry entry;
        const EntryRead read = drivers.Read(index, entry);
        if (read == EntryRead::End) {
            if (!nearMiss.empty()) {
                return {false, nearMiss};
            }
            // index counts the entries read, so 0 here means the source listed none at all.
            return {false, index == 0
                               ? "there is no driver entry in " + drivers.Where()
                               : "no driver entry in " + drivers.Where() + " (" +
                                     std::to_string(index) + " read) has NetCfgInstanceId \"" +
                                     std::string(wanted) + "\""};
        }
        if (read == EntryRead::Unreadable) {
            continue;
        }
        const auto adapterId = AdapterIdText(entry);
        const auto capability = CapabilityValue(entry);
        const bool named = adapterId && *adapterId == wanted;
        if (!capability || (*capability & kWakeCapabilityBit) == 0) {
            if (named && nearMiss.empty()) {
                nearMiss = "driver entry " + drivers.EntryName(index) + " names it, but " +
                           (capability ? "its QzHwCapability " + Hex(*capability) +
                                             " lacks the wake bit " + Hex(kWakeCapabilityBit)
                                       : std::string("it has no QzHwCapability of 1 to 4 bytes"));
            }
            continue;
        }
        if (named) {
            return {true, "driver entry " + drivers.EntryName(index) + " (QzHwCapability " +
                              Hex(*capability) + ")"};
        }
    }
}

}  // namespace

// 1 or 0 for callers that take an int; the reason text is dropped.
int IsWakeCapableAdapter(DriverEntrySource& drivers, const char* name) {
    return MatchDriverEntry(drivers, name).capable ? 1 : 0;
}

// Adapters are taken in list order. A capable adapter with a usable first address becomes chosen,
// but a later one overwrites it until an up adapter is found, which ends the search. With A
// capable and down and B capable and up, B is taken; with both down, the last, B, is kept. An
// adapter whose first address starts with 0 also ends the search, keeping any earlier down adapter
// as the choice, and each adapter after the end gets only a "not looked at" line.
AdapterSurvey SurveyWakeAdapters(DriverEntrySource& drivers, AdapterListSource& adapters) {
    AdapterSurvey survey;
    const AdapterList list = adapters.Fetch();
    // On a list failure nothing else is filled in; statusText may be empty, and why then shows the
    // bare number.
    if (list.status != 0) {
        survey.listStatus = list.status;
        survey.statusText = adapters.StatusText(list.status);
        survey.why = "the adapter list cannot be read (" +
                     survey.statusText.value_or(std::to_string(list.status)) + ")";
        return survey;
    }
    std::string stoppedAt;
    for (const AdapterEntry& adapter : list.adapters) {
        const std::string& name = adapter.name;
        if (!stoppedAt.empty()) {
            survey.lines.push_back(name + ": not looked at, the search ended at " + stoppedAt);
            continue;
        }
        const DriverMatch match = MatchDriverEntry(drivers, name.c_str());
        if (!match.capable) {
            survey.lines.push_back(name + ": passed over: " + match.because);
            continue;
        }
        // An adapter without any address has nothing to bind to; the walk goes on.
        if (adapter.unicast.empty()) {
            survey.lines.push_back(name + ": passed over: " + match.because +
                                   " names it, but it has no IPv4 address");
            continue;
        }
        const Ipv4Address& first = adapter.unicast.front();
        // Only the first address is tested; one that begins with 0 is not used, and the adapter's
        // later addresses are not tried.
        if (first[0] == 0) {
            survey.lines.push_back(name + ": " + match.because +
                                   " names it, but its first address " + Ipv4Text(first) +
                                   " is no address: the search ends here");
            stoppedAt = name;
            continue;
        }
        survey.chosen = SelectedAdapterRecord{first, adapter.hardwareAddress};
        survey.chosenName = name;
        const std::string what = name + " (" + Ipv4Text(first) + ", " +
                                 MacText(adapter.hardwareAddress) + "): " + match.because;
        if (adapter.up) {
            survey.lines.push_back(what + ": taken");
            stoppedAt = name;
        } else {
            survey.lines.push_back(what + ": taken unless an adapter after it is up, as it is not");
        }
    }
    // why is set only when nothing was chosen; a non-empty stoppedAt here can come only from the
    // zero-address case, since an up adapter that sets it is also chosen.
    if (!survey.chosen) {
        survey.why =
            list.adapters.empty() ? "the system lists no adapter with IPv4"
            : !stoppedAt.empty()
                ? "the search ended at " + stoppedAt + ", whose first address is no address"
                : "no adapter with IPv4 is named by a driver entry in " + drivers.Where() +
                      " with the wake bit " + Hex(kWakeCapabilityBit) + " in QzHwCapability";
    }
    return survey;
}

namespace {

// The outcome of one survey as the discovery call reports it: the list's failure on `out`,
// the chosen adapter in `record`.
bool TakeSurvey(const AdapterSurvey& survey, std::ostream& out, SelectedAdapterRecord& record) {
    // No newline follows the error text; out is flushed so the report appears before later output.
    // record is left untouched on every false return.
    if (survey.listStatus != 0) {
        out << "Call to GetAdaptersAddresses failed.\n";
        if (survey.statusText) {
            out << "\tError: " << *survey.statusText;
        }
        out.flush();
        return false;
    }
    if (!survey.chosen) {
        return false;
    }
    record = *survey.chosen;
    return true;
}

}  // namespace

bool FindWakeAdapter(DriverEntrySource& drivers, AdapterListSource& adapters, std::ostream& out,
                     SelectedAdapterRecord& record) {
    return TakeSurvey(SurveyWakeAdapters(drivers, adapters), out, record);
}

// 0 stands for each failure: no list, no DHCP-enabled record with this MAC, or a negative expiry
// or clock (the -1 given for out-of-range times). Only the first record matching both MAC and
// dhcpEnabled counts, so the source's order decides between duplicates. A lapsed lease gives a
// negative result: an expiry of 100 at clock 160 returns -60.
std::int32_t GetDhcpLeaseRemaining(DhcpRecordSource& records, Clock& clock,
                                   const MacAddress& hardwareAddress) {
    const auto list = records.Fetch();
    if (!list) {
        return 0;
    }
    const auto deciding = std::find_if(list->begin(), list->end(), [&](const DhcpRecord& r) {
        return r.hardwareAddress == hardwareAddress && r.dhcpEnabled;
    });
    if (deciding == list->end()) {
        return 0;
    }
    const std::int32_t now = clock.Now();
    if (deciding->leaseExpires < 0 || now < 0) {
        return 0;
    }
    // Both lie in [0, 2^31), so the difference fits.
    return deciding->leaseExpires - now;
}

// Builds the system sources for this call only and reports a list failure on standard output.
bool FindWakeAdapter() {
    const auto drivers = MakeSystemDriverEntries();
    const auto adapters = MakeSystemAdapterList();
    return FindWakeAdapter(*drivers, *adapters, std::cout, SelectedAdapter);
}

// One survey serves both the record and, when there is none, the reason.
bool FindWakeAdapter(std::string& why) {
    const AdapterSurvey survey = SurveyWakeAdapters();
    if (TakeSurvey(survey, std::cout, SelectedAdapter)) {
        return true;
    }
    // On a list failure TakeSurvey has already printed the report, and why still receives the
    // survey's reason.
    why = survey.why;
    return false;
}

AdapterSurvey SurveyWakeAdapters() {
    const auto drivers = MakeSystemDriverEntries();
    const auto adapters = MakeSystemAdapterList();
    return SurveyWakeAdapters(*drivers, *adapters);
}

int IsWakeCapableAdapter(const char* name) {
    const auto drivers = MakeSystemDriverEntries();
    return IsWakeCapableAdapter(*drivers, name);
}

std::int32_t GetDhcpLeaseRemaining(const MacAddress& hardwareAddress) {
    // A new DHCP source for each call, so every call asks NetworkManager over a fresh connection
    // and reads the lease files again.
    const auto records = MakeSystemDhcpRecords();
    return GetDhcpLeaseRemaining(*records, SystemClock(), hardwareAddress);
}

}  // namespace vantoro
