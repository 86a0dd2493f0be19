#include "controller/controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller/library.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vantoro {
namespace {

void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

std::string TempPath(const std::string& leaf) {
#if defined(_WIN32)
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + leaf;
#else
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + leaf;
#endif
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class SubstituteController : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = TempPath("vantoro-substitute-" +
                        std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
        std::remove(log_.c_str());
        SetEnv("VANTORO_SUBSTITUTE_LOG", log_);
    }
    void TearDown() override {
        SetEnv("VANTORO_SUBSTITUTE_LOG", "");
        std::remove(log_.c_str());
    }
    std::string log_;
};

TEST_F(SubstituteController, LoadsByFileNameAndLogsEveryCallWithRecordsAsHex) {
    std::string missing = "unset";
    auto controller = LoadController(&missing);
    ASSERT_TRUE(controller);
    EXPECT_EQ(missing, "");

    EXPECT_EQ(controller->InitSp({0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}), 0);
    EXPECT_NE(controller->SupportS5() & 0xFF, 0);
    controller->GetWakeupCode();
    const EndpointRecord server = MakeEndpoint({192, 0, 2, 7}, 18970);
    const EndpointRecord client = MakeEndpoint({10, 1, 2, 3}, 18971);
    const std::vector<std::uint8_t> blob = {0x52, 0x02, 'p', 'c', 0x12, 0x10};
    controller->KAP(server, client, 0, 1, blob, 6);
    std::array<std::uint8_t, 68> wap{};
    wap[0] = 10;
    std::array<std::uint8_t, 66> winfo{};
    winfo[0] = 16;
    winfo[65] = 0xEE;
    controller->AckPkt(wap);
    controller->WP(winfo);
    controller->SetDHCPTimeout(-5);

    const auto lines = Lines(log_);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "VantoroInitSp mac=001b21aabbcc");
    EXPECT_EQ(lines[1], "VantoroSupportS5");
    EXPECT_EQ(lines[2], "GetVantoroWakeupCode");
    EXPECT_EQ(lines[3], "VantoroKAP server=02004a1ac0000207" + std::string(16, '0') +
                            " client=02004a1b0a010203" + std::string(16, '0') +
                            " a=0 b=1 blob=5202706312"
                            "10 length=6");
    EXPECT_EQ(lines[4], "VantoroAckPkt record=0a" + std::string(134, '0'));
    EXPECT_EQ(lines[5], "VantoroWP record=10" + std::string(128, '0') + "ee");
    EXPECT_EQ(lines[6], "VantoroSetDHCPTimeout seconds=-5");
}

TEST(MakeEndpoint, SockaddrInLayout) {
    const EndpointRecord r = MakeEndpoint({127, 0, 0, 1}, 0x4A1A);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
    const std::uint8_t expected[16] = {2, 0, 0x4A, 0x1A, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
    }
}

struct RefusalCase {
    const char* library;
    const char* mentions;
};

class RefusingController : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusingController, NeverPretendsToBeArmed) {
    std::string missing;
    auto controller = LoadControllerFrom(GetParam().library, &missing);
    ASSERT_TRUE(controller);
    EXPECT_NE(missing.find(GetParam().mentions), std::string::npos) << missing;
    EXPECT_NE(controller->InitSp({1, 2, 3, 4, 5, 6}), 0);
    EXPECT_EQ(controller->SupportS5() & 0xFF, 0);
    std::array<std::uint8_t, 66> winfo{};
    EXPECT_NE(controller->WP(winfo), 0);
}

INSTANTIATE_TEST_SUITE_P(Libraries, RefusingController,
                         ::testing::Values(RefusalCase{"libNoSuchVantoroLibrary.so",
                                                       "libNoSuchVantoroLibrary.so"},
                                           RefusalCase{VANTORO_LACKING_NAME, "VantoroWP"}));

#if defined(_WIN32)
TEST(ControllerLibrarySearch, CurrentDirectoryIsNeverSearched) {
    // A copy of the substitute under another name, in a folder that becomes the
    // current directory: the loader must not pick it up from there.
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring source(exe);
    source = source.substr(0, source.find_last_of(L"\\/") + 1) + L"VantoroDLL.dll";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir = std::wstring(temp) + L"vantoro-cwd-test";
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring planted = dir + L"\\VantoroPlanted.dll";
    ASSERT_TRUE(CopyFileW(source.c_str(), planted.c_str(), FALSE));
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));

    std::string error;
    auto library = OpenControllerLibrary("VantoroPlanted.dll", error);

    SetCurrentDirectoryW(previous);
    DeleteFileW(planted.c_str());
    RemoveDirectoryW(dir.c_str());
    EXPECT_EQ(library, nullptr);
}
#endif

}  // namespace
}  // namespace vantoro
