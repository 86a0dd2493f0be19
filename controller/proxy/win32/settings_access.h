// The Windows rule for the settings file's access list, apart from the file so it can be
// tested on lists built in memory.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace vantoro::proxy {

// The group of ordinary accounts (Everyone, Users, Authenticated Users) that `dacl` lets
// read the file's data, or nullopt when none of them may. A null `dacl` is no access
// list at all, which lets everyone in.
std::optional<std::string> OrdinaryReaderOf(const ACL* dacl);

}  // namespace vantoro::proxy
