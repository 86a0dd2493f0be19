// The soft-off program is the system folder's own shutdown.exe, started without a shell.
// (Nothing here calls SetSuspendState or starts the program.)
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "arming/win32/power.h"

namespace vantoro {
namespace {

std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

TEST(SystemShutdownCommand, FullPathInTheSystemFolderWithSoftOffArguments) {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::wstring expected = std::wstring(folder, length) + L"\\shutdown.exe";

    const ShutdownCommand command = SystemShutdownCommand();
    EXPECT_EQ(command.program, expected);
    EXPECT_TRUE(Lower(command.program).ends_with(L"\\system32\\shutdown.exe"));
    // Absolute, so neither the current folder nor PATH takes part in finding it.
    ASSERT_GE(command.program.size(), 3u);
    EXPECT_EQ(command.program.substr(1, 2), L":\\");
    EXPECT_EQ(command.commandLine, L"\"" + expected + L"\" -s -t 0");
}

}  // namespace
}  // namespace vantoro
