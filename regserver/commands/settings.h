// The server's settings file, /etc/vantoro-regserver/regserver.conf: where its database and
// admin socket are. The service and the operator's commands (passwd, list, wake) read the
// same file, so a command run from any folder acts on the running server's files.
#pragma once

#include <optional>
#include <string>

namespace vantoro::regserver {

struct Settings {
    std::string db;           // empty: not set
    std::string adminSocket;  // empty: not set
};

// The settings file: $VANTORO_REGSERVER_CONFIG when set, else
// $VANTORO_SYSROOT/etc/vantoro-regserver/regserver.conf.
std::string SettingsPath();

// Reads `key = value` lines (`#` starts a comment; keys: db, admin-socket). A missing file
// is no settings at all; a line it cannot read gives nullopt with `error`.
std::optional<Settings> ReadSettings(const std::string& path, std::string& error);

}  // namespace vantoro::regserver
