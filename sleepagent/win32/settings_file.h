// Reads the agent's settings file, refusing one that an ordinary user could have changed:
// the agent runs as LocalSystem and acts on what the file says.
#pragma once

#include <optional>
#include <string>

#include "sleepagent/settings.h"

namespace vantoro {

// Windows gives a service about two seconds with a suspend (PBT_APMSUSPEND) and then
// may stop it where it stands: the arming keeps well inside that.
inline constexpr BudgetRange kSuspendBudgetRange{std::chrono::milliseconds(500),
                                                 std::chrono::milliseconds(1800),
                                                 std::chrono::milliseconds(1500)};

// %ProgramData%\Vantoro, where the settings, the log and the agent's own mark live;
// empty when the system cannot tell.
std::wstring AgentDataFolder();

// nullopt with `error` saying why: missing, unsafe (someone other than LocalSystem,
// Administrators, TrustedInstaller or the running account may write it or owns it), too
// large, or a bad line.
std::optional<AgentSettings> LoadSettingsFile(const std::wstring& path, std::string& error);

// Why the file's owner and access list let others change it; nullopt when they do not.
// Judged on the open handle, so the file judged is the file read.
std::optional<std::string> LooseAccess(void* file);
// The same judgement over a security descriptor (owner and access list).
std::optional<std::string> LooseDescriptor(void* descriptor);

// UTF-16 path or text to UTF-8, for the log lines.
std::string Utf8(const std::wstring& text);

}  // namespace vantoro
