// The three sources adapter discovery reads, and the clock of the lease query.
//
// Every platform must supply: the driver entries of the network adapter class (an indexed
// list whose entries may be unreadable and may carry QzHwCapability and NetCfgInstanceId),
// the ordered list of adapters with IPv4, the ordered list of DHCP records, and the time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/addresses.h"

namespace vantoro {

inline constexpr std::size_t kCapabilityBytes = 4;
inline constexpr std::size_t kAdapterIdBytes = 260;

// One driver entry as its source read it. A length is std::nullopt when the value is
// missing, cannot be read, or is larger than its field (4 and 260 bytes).
struct DriverEntry {
    std::array<std::uint8_t, kCapabilityBytes> capability{};
    std::optional<std::size_t> capabilityLength;
    std::array<char, kAdapterIdBytes> adapterID{};
    std::optional<std::size_t> adapterIDLength;  // as reported, terminating NUL included
};

enum class EntryRead {
    Entry,       // `entry` holds the values the entry carries
    Unreadable,  // the entry exists but cannot be opened; the scan goes on
    End,         // no entry at this index (or the list cannot be read further)
};

// The driver entries (registry driver keys; a directory tree on Linux).
class DriverEntrySource {
  public:
    virtual ~DriverEntrySource() = default;
    // Opens the list afresh for one scan; false when it cannot be opened at all.
    virtual bool Open() = 0;
    // Reads the entry at `index` of the list opened last.
    virtual EntryRead Read(std::uint32_t index, DriverEntry& entry) = 0;
    // Where the list lives and what the entry at `index` is called, as a person finds
    // them (a folder and a path on Linux), for the lines that explain a discovery.
    virtual std::string Where() const { return "the driver entries"; }
    virtual std::string EntryName(std::uint32_t index) const {
        std::string name(1, '#');
        return name.append(std::to_string(index));
    }
};

struct AdapterEntry {
    std::string name;                  // AdapterName (Windows) or interface name (Linux)
    std::vector<Ipv4Address> unicast;  // in the order the system lists them
    MacAddress hardwareAddress{};      // first 6 bytes as the adapter reports them
    bool up = false;                   // operational status up
};

struct AdapterList {
    std::uint32_t status = 0;  // 0, or the system's failure code (Win32 error, errno)
    std::vector<AdapterEntry> adapters;
};

// The adapters with IPv4, in the system's order.
class AdapterListSource {
  public:
    virtual ~AdapterListSource() = default;
    virtual AdapterList Fetch() = 0;
    // The system's message text for a failure status, when it has one.
    virtual std::optional<std::string> StatusText(std::uint32_t status) = 0;
};

struct DhcpRecord {
    MacAddress hardwareAddress{};
    bool dhcpEnabled = false;
    std::int32_t leaseExpires = 0;  // seconds since 1970-01-01 00:00 UTC
};

// The DHCP records, in the system's order; std::nullopt when the list cannot be fetched.
class DhcpRecordSource {
  public:
    virtual ~DhcpRecordSource() = default;
    virtual std::optional<std::vector<DhcpRecord>> Fetch() = 0;
};

// Seconds since 1970-01-01 00:00 UTC as a signed 32-bit number; -1 beyond that range.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::int32_t Now() = 0;
};

// The platform's own sources (adapter/linux/, adapter/win32/).
std::unique_ptr<DriverEntrySource> MakeSystemDriverEntries();
std::unique_ptr<AdapterListSource> MakeSystemAdapterList();
std::unique_ptr<DhcpRecordSource> MakeSystemDhcpRecords();
// time() on both systems.
Clock& SystemClock();

}  // namespace vantoro
