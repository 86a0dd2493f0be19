// Lease texts of the Linux DHCP sources: ISC dhclient lease files and hardware addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/sources.h"

namespace vantoro {

// "78:dd:08:d2:3d:43" (either letter case), exactly six octets.
std::optional<MacAddress> ParseMacAddress(std::string_view text);

struct DhclientLease {
    std::string interfaceName;           // `interface "eth0";`, empty when absent
    std::optional<MacAddress> hardware;  // `hardware ethernet ...;`
    std::int64_t expire = 0;             // seconds since 1970-01-01 00:00 UTC
};

// The complete lease blocks of a dhclient lease file, in file order, that carry a readable
// `expire` ("expire 2 2026/12/15 04:00:00;" in UTC, or "expire epoch 1797300000;").
// A block that is cut off, or whose expiry cannot be read or is "never", is left out.
std::vector<DhclientLease> ParseDhclientLeases(std::string_view text);

}  // namespace vantoro
