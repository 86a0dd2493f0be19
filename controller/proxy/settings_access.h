// Whether the proxy library's settings file is private enough to hold the key: every
// platform supplies SettingsExposure(), and Windows also the rule it applies to a file's
// access list, so the rule is tested on access lists built in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantoro::proxy {

// Why the file at `path` must not be trusted with the key (someone besides its owner
// may read it), in words that follow the file's name on the standard error stream;
// nullopt when it is private, or cannot be looked at (reading it then says why).
std::optional<std::string> SettingsExposure(const std::filesystem::path& path);

}  // namespace vantoro::proxy
