// Sleep and hibernation with SetSuspendState; soft-off with the system's shutdown program.
#include "arming/win32/power.h"

#include <windows.h>
// powrprof.h needs windows.h first.
#include <powrprof.h>

#include <vector>

#include "base/win32/unique_handle.h"

namespace vantoro {

bool EnableShutdownPrivilege() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
        return false;
    }
    const UniqueHandle token(raw);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
        return false;
    }
    // Succeeds even when the token lacks the privilege; only the last error tells.
    if (!::AdjustTokenPrivileges(raw, FALSE, &privileges, 0, nullptr, nullptr)) {
        return false;
    }
    return ::GetLastError() == ERROR_SUCCESS;
}

ShutdownCommand SystemShutdownCommand() {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    // By full path and without a command interpreter, so no "shutdown" in the current
    // folder or on a planted PATH can run in its place.
    std::wstring program(folder, length);
    program += L"\\shutdown.exe";
    return {program, L"\"" + program + L"\" -s -t 0"};
}

bool SuspendStatePower::Suspend() {
    EnableShutdownPrivilege();
    return ::SetSuspendState(FALSE, FALSE, TRUE) != FALSE;
}

bool SuspendStatePower::Hibernate() {
    EnableShutdownPrivilege();
    return ::SetSuspendState(TRUE, FALSE, TRUE) != FALSE;
}

void SuspendStatePower::SoftOff() {
    const ShutdownCommand command = SystemShutdownCommand();
    // The shutdown program inherits the token, privilege and all.
    EnableShutdownPrivilege();
    if (command.program.empty()) {
        return;
    }
    std::vector<wchar_t> commandLine(command.commandLine.begin(), command.commandLine.end());
    commandLine.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(command.program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                         CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        const UniqueHandle processHandle(process.hProcess);
        const UniqueHandle threadHandle(process.hThread);
    }
}

Power& SystemPower() {
    static SuspendStatePower power;
    return power;
}

}  // namespace vantoro
