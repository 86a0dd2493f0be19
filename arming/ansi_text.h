// The 8-bit text that the server, the controller and the host look-up receive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro {

// Every platform converts dialog text (UTF-16) to its 8-bit character set: the
// thread's ANSI code page on Windows, the locale's character set on Linux. A
// character that set cannot hold becomes "?"; nothing is trimmed or escaped.
std::vector<std::uint8_t> ToAnsiBytes(std::u16string_view text);

}  // namespace vantoro
