// System paths of the Linux adapter sources, behind VANTORO_SYSROOT when it is set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro {

// VANTORO_SYSROOT (when set) followed by `path`, which begins with '/'.
std::string SystemPath(std::string_view path);

// The whole file, or std::nullopt when it cannot be opened or holds more than `limit` bytes.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

}  // namespace vantoro
