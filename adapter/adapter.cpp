#include "adapter/adapter.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <string_view>

namespace vantoro {

SelectedAdapterRecord SelectedAdapter;

namespace {

// Bytes the value does not supply count as zero; a length beyond the field is a failed read.
std::optional<std::uint32_t> CapabilityValue(const DriverEntry& entry) {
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
    return stored.substr(0, stored.find('\0'));
}

class TimeClock final : public Clock {
  public:
    std::int32_t Now() override {
        const std::time_t now = std::time(nullptr);
        if (now < 0 || now > std::numeric_limits<std::int32_t>::max()) {
            return -1;
        }
        return static_cast<std::int32_t>(now);
    }
};

}  // namespace

Clock& SystemClock() {
    static TimeClock clock;
    return clock;
}

int IsWakeCapableAdapter(DriverEntrySource& drivers, const char* name) {
    if (name == nullptr || !drivers.Open()) {
        return 0;
    }
    const std::string_view wanted(name);
    for (std::uint32_t index = 0;; ++index) {
        DriverEntry entry;
        const EntryRead read = drivers.Read(index, entry);
        if (read == EntryRead::End) {
            return 0;
        }
        if (read == EntryRead::Unreadable) {
            continue;
        }
        const auto capability = CapabilityValue(entry);
        if (!capability || (*capability & kWakeCapabilityBit) == 0) {
            continue;
        }
        const auto adapterId = AdapterIdText(entry);
        if (adapterId && *adapterId == wanted) {
            return 1;
        }
    }
}

bool FindWakeAdapter(DriverEntrySource& drivers, AdapterListSource& adapters, std::ostream& out,
                     SelectedAdapterRecord& record) {
    bool found = false;
    const AdapterList list = adapters.Fetch();
    if (list.status != 0) {
        out << "Call to GetAdaptersAddresses failed.\n";
        if (const auto text = adapters.StatusText(list.status)) {
            out << "\tError: " << *text;
        }
        out.flush();
        return false;
    }
    for (const AdapterEntry& adapter : list.adapters) {
        if (IsWakeCapableAdapter(drivers, adapter.name.c_str()) == 0) {
            continue;
        }
        // An adapter without any address has nothing to bind to; the walk goes on.
        if (adapter.unicast.empty()) {
            continue;
        }
        const Ipv4Address& first = adapter.unicast.front();
        if (first[0] == 0) {
            return found;
        }
        record.ipAddress = first;
        record.macAddress = adapter.hardwareAddress;
        found = true;
        if (adapter.up) {
            return true;
        }
    }
    return found;
}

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

bool FindWakeAdapter() {
    const auto drivers = MakeSystemDriverEntries();
    const auto adapters = MakeSystemAdapterList();
    return FindWakeAdapter(*drivers, *adapters, std::cout, SelectedAdapter);
}

int IsWakeCapableAdapter(const char* name) {
    const auto drivers = MakeSystemDriverEntries();
    return IsWakeCapableAdapter(*drivers, name);
}

std::int32_t GetDhcpLeaseRemaining(const MacAddress& hardwareAddress) {
    const auto records = MakeSystemDhcpRecords();
    return GetDhcpLeaseRemaining(*records, SystemClock(), hardwareAddress);
}

}  // namespace vantoro
