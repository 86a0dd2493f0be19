// The wake proxy's keys, one per computer, read from a file only its owner may read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/proxy/wire.h"

namespace vantoro::proxy {

// The name a file's plain "key = …" line goes by: the one computer of a single-key file.
inline constexpr const char* kDefaultKeyName = "default";

struct NamedKey {
    std::string name;
    Key key{};
};

// Reads "key NAME = <64 hex digits>" lines, and at most one plain "key = …" line (named
// "default"); "#" starts a comment. Refuses a file that its group or others may read or
// write, a repeated name, and a file without a key. nullopt and `error` on any problem.
std::optional<std::vector<NamedKey>> ReadKeyFile(const std::string& path, std::string& error);

// A computer's name in the key file: letters, digits, '.', '_' and '-', 1 to 64 of them.
bool IsKeyName(const std::string& name);

// Adds a fresh key for `name` to the key file (made 0600 if it does not exist) and
// returns it; nullopt and `error` when the name is taken or the file cannot be written.
std::optional<Key> AddClientKey(const std::string& path, const std::string& name,
                                std::string& error);

}  // namespace vantoro::proxy
