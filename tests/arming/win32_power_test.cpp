// The soft-off program is the system folder's own shutdown.exe, started without a shell.
// (Nothing here calls SetSuspendState or starts the program.)
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <vector>

#include "arming/win32/power.h"
#include "base/win32/unique_handle.h"

namespace vantoro {
namespace {

std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

TEST(SystemShutdownCommand, FullPathInTheSystemFolderWithSoftOffArguments) {
    wchar_t folder[MAX_PATH];
    // The length excludes the terminator, and 0 means the call failed.
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::wstring expected = std::wstring(folder, length) + L"\\shutdown.exe";

    const ShutdownCommand command = SystemShutdownCommand();
    EXPECT_EQ(command.program, expected);
    // The folder is lowered first, so the suffix check does not depend on how the system spells
    // its folder's case.
    EXPECT_TRUE(Lower(command.program).ends_with(L"\\system32\\shutdown.exe"));
    // Absolute, so neither the current folder nor PATH takes part in finding it.
    ASSERT_GE(command.program.size(), 3u);
    // A drive letter followed by ":\" marks an absolute path.
    EXPECT_EQ(command.program.substr(1, 2), L":\\");
    // The program path is quoted, so a folder with spaces stays a single argument, followed by
    // shutdown now with no delay.
    EXPECT_EQ(command.commandLine, L"\"" + expected + L"\" -s -t 0");
}

// Whether the process token holds SE_SHUTDOWN_NAME and whether it is enabled.
struct ShutdownState {
    // Both stay false when the token cannot be read or does not list the privilege.
    bool held = false;
    bool enabled = false;
};

ShutdownState ReadShutdownState() {
    ShutdownState state;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return state;
    const UniqueHandle owner(raw);
    HANDLE token = owner.get();
    LUID shutdown{};
    // The first GetTokenInformation call only learns the size it needs. The buffer of 64-bit words
    // keeps TOKEN_PRIVILEGES aligned and rounds up with one spare word: a size of 100 gives 13 + 1
    // = 14 words, 112 bytes.
    LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &shutdown);
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer((size + 7) / 8 + 1);
    if (GetTokenInformation(token, TokenPrivileges, buffer.data(),
                            static_cast<DWORD>(buffer.size() * 8), &size)) {
        const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = list->Privileges[i];
            // LUIDs are compared field by field because the structure has no equality operator.
            if (entry.Luid.LowPart == shutdown.LowPart &&
                entry.Luid.HighPart == shutdown.HighPart) {
                state.held = true;
                state.enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
            }
        }
    }
    return state;
}

bool SetShutdownAttributes(DWORD attributes) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
        return false;
    }
    const UniqueHandle owner(raw);
    HANDLE token = owner.get();
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    // 0 turns the privilege off, and SE_PRIVILEGE_ENABLED turns it on.
    privileges.Privileges[0].Attributes = attributes;
    LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
    // AdjustTokenPrivileges also succeeds when the token lacks the privilege, and then sets
    // ERROR_NOT_ALL_ASSIGNED, so the last error tells whether the change really applied.
    const bool ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                    GetLastError() == ERROR_SUCCESS;
    return ok;
}

// A token that holds the privilege but has it off gets it on, and asking twice is harmless.
TEST(EnableShutdownPrivilege, TurnsAHeldButDisabledPrivilegeOn) {
    // Turning the privilege off first gives a known starting state, whatever state the process was
    // launched with.
    ASSERT_TRUE(SetShutdownAttributes(0)) << "the test process's token lacks the privilege";
    const ShutdownState before = ReadShutdownState();
    ASSERT_TRUE(before.held);
    ASSERT_FALSE(before.enabled);

    EXPECT_TRUE(EnableShutdownPrivilege());
    EXPECT_TRUE(ReadShutdownState().enabled);
    // A second call, with the privilege already on, must also report success and leave it enabled.
    EXPECT_TRUE(EnableShutdownPrivilege());
    EXPECT_TRUE(ReadShutdownState().enabled);
}

}  // namespace
}  // namespace vantoro
