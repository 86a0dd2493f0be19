// The wake proxy's shared key, read from a file only its owner may read.
#pragma once

#include <optional>
#include <string>

#include "base/proxy/wire.h"

namespace vantoro::proxy {

// Reads the key from a file that holds a "key = <64 hex digits>" line. Refuses a file
// that its group or others may read or write. nullopt and `error` on any problem.
std::optional<Key> ReadKeyFile(const std::string& path, std::string& error);

}  // namespace vantoro::proxy
