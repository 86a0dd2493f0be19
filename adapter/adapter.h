// Finds the wake-capable adapter and tells the seconds left on its DHCP lease.
#pragma once

#include <array>
#include <cstdint>

namespace vantoro {

// The process-wide record of the wake-capable adapter; all zero until discovery
// records one. Written only by FindWakeAdapter.
struct SelectedAdapterRecord {
    std::array<std::uint8_t, 4> ipAddress{};   // network byte order
    std::array<std::uint8_t, 6> macAddress{};  // as the adapter reports it
};
extern SelectedAdapterRecord SelectedAdapter;

// With the system's own sources.
bool FindWakeAdapter();
int IsWakeCapableAdapter(const char* name);
std::int32_t GetDhcpLeaseRemaining(const std::array<std::uint8_t, 6>& hardwareAddress);

}  // namespace vantoro
