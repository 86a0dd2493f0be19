// Finds the wake-capable adapter and tells the seconds left on its DHCP lease.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "adapter/sources.h"

namespace vantoro {

// The process-wide record of the wake-capable adapter; all zero until discovery
// records one. Written only by FindWakeAdapter.
struct SelectedAdapterRecord {
    Ipv4Address ipAddress{};  // network byte order
    MacAddress macAddress{};  // as the adapter reports it
};
extern SelectedAdapterRecord SelectedAdapter;

// Bit 3 of QzHwCapability marks a driver whose adapter carries the wake controller.
inline constexpr std::uint32_t kWakeCapabilityBit = 0x8;

// With the system's own sources.
bool FindWakeAdapter();
int IsWakeCapableAdapter(const char* name);
std::int32_t GetDhcpLeaseRemaining(const MacAddress& hardwareAddress);

// The same rules over given sources. `out` receives the failure report that the system's
// version writes to the standard output.
int IsWakeCapableAdapter(DriverEntrySource& drivers, const char* name);
bool FindWakeAdapter(DriverEntrySource& drivers, AdapterListSource& adapters, std::ostream& out,
                     SelectedAdapterRecord& record);
std::int32_t GetDhcpLeaseRemaining(DhcpRecordSource& records, Clock& clock,
                                   const MacAddress& hardwareAddress);

}  // namespace vantoro
