// Finds the wake-capable adapter and tells the seconds left on its DHCP lease.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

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

// "02:11:22:33:44:55", "10.0.0.7", and a number's lowercase hex digits ("8", "2000ffff").
std::string MacText(const MacAddress& mac);
std::string Ipv4Text(const Ipv4Address& address);
std::string HexNumber(std::uint32_t value);

// One discovery as a person reads it: FindWakeAdapter's walk, with every adapter's verdict
// and the driver entry it rests on.
struct AdapterSurvey {
    std::uint32_t listStatus = 0;           // non-zero: the adapter list could not be read
    std::optional<std::string> statusText;  // the system's text for it
    std::vector<std::string> lines;         // one per adapter: "NAME: taken|passed over: why"
    std::optional<SelectedAdapterRecord> chosen;
    std::string chosenName;
    std::string why;  // when nothing was chosen: why, in one phrase
};
AdapterSurvey SurveyWakeAdapters(DriverEntrySource& drivers, AdapterListSource& adapters);
AdapterSurvey SurveyWakeAdapters();

// With the system's own sources.
bool FindWakeAdapter();
// The same, and when none is found, why (SurveyWakeAdapters' reason), for a log line.
bool FindWakeAdapter(std::string& why);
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
