// The two address shapes every layer passes around, named once.
#pragma once

#include <array>
#include <cstdint>

namespace vantoro {

using Ipv4Address = std::array<std::uint8_t, 4>;  // network byte order
using MacAddress = std::array<std::uint8_t, 6>;   // as the adapter reports it

}  // namespace vantoro
