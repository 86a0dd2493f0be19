// Reads the agent's settings file, refusing one that someone other than its owner could
// have changed: the agent runs as root and acts on what the file says.
#pragma once

#include <optional>
#include <string>

#include "sleepagent/settings.h"

namespace vantoro {

// /etc/vantoro/sleep-agent.conf, behind VANTORO_SYSROOT.
std::string SettingsPath();

// nullopt with `error` saying why: missing, unsafe (writable by group or others, or
// owned by neither root nor the running user), too large, or a bad line.
std::optional<AgentSettings> LoadSettingsFile(const std::string& path, std::string& error);

}  // namespace vantoro
