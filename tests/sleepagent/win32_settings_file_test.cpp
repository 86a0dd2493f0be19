// The Windows agent's settings file: refused when its owner or access list lets an
// ordinary account change it, and read with the budgets Windows' suspend allows.
#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sleepagent/win32/settings_file.h"
#include "tests/sleepagent/win32_agent_rig.h"

namespace vantoro::test {
namespace {

struct DescriptorCase {
    const char* name;
    const wchar_t* sddl;  // owner and access list; nullptr: no access list at all
    const char* refusal;  // a part of the reason, or nullptr when the file is safe
};

void PrintTo(const DescriptorCase& c, std::ostream* out) {
    *out << c.name;
}

class OwnerAndAccessList : public ::testing::TestWithParam<DescriptorCase> {};

// The rule over the owner and access lists Windows gives files. Wine keeps a file's
// rights as its Unix mode, so most of these can be met only here, not on a file.
TEST_P(OwnerAndAccessList, RefusesWhatAnOrdinaryAccountMayChange) {
    const DescriptorCase& c = GetParam();
    std::optional<std::string> loose;
    if (c.sddl != nullptr) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        loose = LooseDescriptor(descriptor);
        ::LocalFree(descriptor);
    } else {
        // A null access list, owned by Administrators (Wine's SDDL reader makes an empty
        // list of "NO_ACCESS_CONTROL").
        SECURITY_DESCRIPTOR descriptor{};
        BYTE owner[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof owner;
        ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owner, &size));
        ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, owner, FALSE));
        ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
        loose = LooseDescriptor(&descriptor);
    }
    if (c.refusal == nullptr) {
        EXPECT_FALSE(loose) << *loose;
    } else {
        ASSERT_TRUE(loose);
        EXPECT_NE(loose->find(c.refusal), std::string::npos) << *loose;
    }
}

// SY LocalSystem, BA Administrators, BU Users, WD Everyone, AU Authenticated Users; FA all
// rights, FR read, FRFW read and write, 0x4 append, WD change the access list, IO inherit only.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerAndAccessList,
    ::testing::Values(
        DescriptorCase{"AdministratorsChangeUsersRead",
                       L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", nullptr},
        DescriptorCase{"OwnedBySystemEveryoneReads", L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)", nullptr},
        DescriptorCase{"DeniedWritesAndInheritOnlyEntriesDoNotCount",
                       L"O:BAD:P(D;;FW;;;WD)(A;;FA;;;BA)(A;IO;FA;;;BU)", nullptr},
        DescriptorCase{"UsersMayWrite", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;BU)",
                       "(S-1-5-32-545) may write it"},
        DescriptorCase{"EveryoneMayAppend", L"O:BAD:P(A;;FA;;;SY)(A;;0x4;;;WD)",
                       "(S-1-1-0) may write it"},
        DescriptorCase{"AuthenticatedUsersMayChangeTheList", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;AU)",
                       "(S-1-5-11) may write it"},
        DescriptorCase{"NoAccessList", nullptr, "it has no access list, so everyone may write it"},
        DescriptorCase{"OwnedByUsers", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)",
                       "(S-1-5-32-545), not by LocalSystem"}));

struct FileCase {
    const char* name;
    const wchar_t* sddl;     // given to the file after it is written; nullptr: as made
    const char* text;        // its content
    const char* refusal;     // a part of the error, or nullptr when it is read
    long long budgetMs = 0;  // the budget read, when it is read
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr const char* kGood = "server = wol.example.test\nid = PC-1\nack = yes\n";

class SettingsFileRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFileRead, ReadsOnlyASafeFileWithinTheSuspendAllowance) {
    const FileCase& c = GetParam();
    TempFolder folder("vantoro-settings-test");
    const std::filesystem::path path = folder.Path() / "sleep-agent.conf";
    {
        std::ofstream out(path, std::ios::binary);
        out << c.text;
    }
    if (c.sddl != nullptr) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        const BOOL set = ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
        ::LocalFree(descriptor);
        ASSERT_TRUE(set) << ::GetLastError();
    }

    std::string error;
    const std::optional<AgentSettings> settings = LoadSettingsFile(path.wstring(), error);
    if (c.refusal == nullptr) {
        ASSERT_TRUE(settings) << error;
        EXPECT_EQ(settings->server, "wol.example.test");
        EXPECT_EQ(settings->id, "PC-1");
        EXPECT_TRUE(settings->ack);
        EXPECT_EQ(settings->budget.count(), c.budgetMs);
    } else {
        EXPECT_FALSE(settings);
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileRead,
    ::testing::Values(
        FileCase{"DefaultBudget", nullptr, kGood, nullptr, 1500},
        FileCase{"ByteOrderMarkAndTheLongestBudget", nullptr,
                 "\xEF\xBB\xBFserver = wol.example.test\nid = PC-1\nack = yes\nbudget_ms = 1800\n",
                 nullptr, 1800},
        FileCase{"BudgetBeyondTheAllowance", nullptr,
                 "server = wol.example.test\nid = PC-1\nbudget_ms = 2000\n",
                 "line 3: budget_ms must be a number from 500 to 1800"},
        FileCase{"EveryoneMayWrite", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;WD)", kGood,
                 "(S-1-1-0) may write it"}));

// The example that ships beside the program reads as it says, with Windows' budget.
TEST(SettingsFile, TheShippedExampleReads) {
    TempFolder folder("vantoro-example-test");
    const std::filesystem::path path = folder.Path() / "sleep-agent.conf";
    std::filesystem::copy_file(VANTORO_SOURCE_DIR "/sleepagent/sleep-agent.conf.example", path);
    std::string error;
    const std::optional<AgentSettings> settings = LoadSettingsFile(path.wstring(), error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->server, "wol.vantoro.com");
    EXPECT_EQ(settings->id, "my-computer");
    EXPECT_FALSE(settings->ack);
    EXPECT_EQ(settings->budget.count(), 1500);
}

TEST(SettingsFile, AMissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(L"C:\\no\\such\\folder\\sleep-agent.conf", error));
    EXPECT_EQ(error, "C:\\no\\such\\folder\\sleep-agent.conf: cannot be opened (3)");
}

}  // namespace
}  // namespace vantoro::test
