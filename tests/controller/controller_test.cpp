/*
 * Tests the controller loader against a substitute library that appends one line per call to the
 * file named by VANTORO_SUBSTITUTE_LOG, and against libraries that yield a refusing controller.
 * The fixture points that variable at a fresh temporary file before each test and blanks it
 * afterwards. The tests read the file back with Lines and compare exact text. Records passed to
 * the controller appear in the log as lowercase hex, so the expected strings are built from the
 * byte values handed in. Separate tests check the bytes MakeEndpoint lays out and, on Windows,
 * that the library search skips the current directory.
 */
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vantoro {
namespace {

void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    // _putenv_s with an empty value removes the variable, while setenv keeps it set but empty; the
    // tests use an empty value to stop logging either way.
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

std::string TempPath(const std::string& leaf) {
#if defined(_WIN32)
    char dir[MAX_PATH];
    // GetTempPathA returns the folder with a trailing backslash, so the leaf is appended directly.
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + leaf;
#else
    const char* dir = std::getenv("TMPDIR");
    // TMPDIR is used when set, else /tmp, giving for example /tmp/vantoro-substitute-42.log.
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + leaf;
#endif
}

// Reads every line of path; a file that does not exist yields an empty vector, which the tests
// compare against directly.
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
        // The seed is the same for every test in one run, so all tests here share this name and
        // each starts by deleting the previous file; runs with different seeds use different
        // files.
        log_ = TempPath("vantoro-substitute-" +
                        std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
        std::remove(log_.c_str());
        SetEnv("VANTORO_SUBSTITUTE_LOG", log_);
    }
    void TearDown() override {
        // Blanked before the file is deleted; as the newly-named-file test shows, a blank name
        // sends lines to no file.
        SetEnv("VANTORO_SUBSTITUTE_LOG", "");
        std::remove(log_.c_str());
    }
    std::string log_;
};

TEST_F(SubstituteController, LoadsByFileNameAndLogsEveryCallWithRecordsAsHex) {
    // Starting from a non-empty value shows that LoadController writes the report rather than
    // leaving it as it was.
    std::string missing = "unset";
    auto controller = LoadController(&missing);
    ASSERT_TRUE(controller);
    EXPECT_EQ(missing, "");

    EXPECT_EQ(controller->InitSp({0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}), 0);
    // Only the low byte of SupportS5's result is tested, and only for being non-zero.
    EXPECT_NE(controller->SupportS5() & 0xFF, 0);
    controller->GetWakeupCode();
    const EndpointRecord server = MakeEndpoint({192, 0, 2, 7}, 18970);
    const EndpointRecord client = MakeEndpoint({10, 1, 2, 3}, 18971);
    const std::vector<std::uint8_t> blob = {0x52, 0x02, 'p', 'c', 0x12, 0x10};
    controller->KAP(server, client, 0, 1, blob, 6);
    // wap is 68 bytes with only its first byte set, so its hex is 0a then 67 zero bytes, 134 zero
    // digits; winfo is 66 bytes, 10 then 64 zero bytes (128 digits) then ee.
    std::array<std::uint8_t, 68> wap{};
    wap[0] = 10;
    std::array<std::uint8_t, 66> winfo{};
    winfo[0] = 16;
    winfo[65] = 0xEE;
    controller->AckPkt(wap);
    controller->WP(winfo);
    controller->SetDHCPTimeout(-5);

    const auto lines = Lines(log_);
    // Seven calls give seven lines, so loading the library logs nothing itself.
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

// Each line is in the file as soon as its call returns, with the library still loaded,
// and calls from several threads at once leave whole lines.
TEST_F(SubstituteController, EachLineIsThereWhenItsCallReturnsWholeFromAnyThread) {
    // A null report pointer is accepted when the caller does not want the report.
    auto controller = LoadController(nullptr);
    ASSERT_TRUE(controller);
    controller->SetDHCPTimeout(1);
    // Read back right after the call, while the library is still loaded, so the line must already
    // be written through to the file.
    EXPECT_EQ(Lines(log_), std::vector<std::string>{"VantoroSetDHCPTimeout seconds=1"});
    controller->SupportS5();
    EXPECT_EQ(Lines(log_).size(), 2u);

    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&controller, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Values 1000*t+i differ across all threads and calls; for example, thread 2's
                // call 7 writes 2007.
                controller->SetDHCPTimeout(1000 * t + i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto lines = Lines(log_);
    ASSERT_EQ(lines.size(), 2u + kThreads * kCalls);
    std::vector<int> seen(kThreads * kCalls, 0);
    for (std::size_t n = 2; n < lines.size(); ++n) {
        const std::string prefix = "VantoroSetDHCPTimeout seconds=";
        ASSERT_EQ(lines[n].rfind(prefix, 0), 0u) << lines[n];
        const int value = std::stoi(lines[n].substr(prefix.size()));
        ASSERT_TRUE(value % 1000 < kCalls && value / 1000 < kThreads) << lines[n];
        // Maps each value to its own slot t*50+i, so 2007 goes to slot 107; a lost or duplicated
        // line would leave some slot at 0 or 2.
        ++seen[static_cast<std::size_t>(value / 1000 * kCalls + value % 1000)];
    }
    // All 200 slots at exactly 1 means every call left one whole line.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kCalls);
}

// Naming another file between two calls sends the next line there.
TEST_F(SubstituteController, ANewlyNamedFileTakesTheNextLine) {
    auto controller = LoadController(nullptr);
    ASSERT_TRUE(controller);
    controller->SupportS5();
    const std::string other = log_ + ".other";
    std::remove(other.c_str());
    // Switched after the first call, so the variable must be consulted again on later calls, not
    // only at load.
    SetEnv("VANTORO_SUBSTITUTE_LOG", other);
    controller->GetWakeupCode();
    // With a blank name the next line goes to neither file, as the two checks below show.
    SetEnv("VANTORO_SUBSTITUTE_LOG", "");
    controller->SetDHCPTimeout(3);
    EXPECT_EQ(Lines(log_), std::vector<std::string>{"VantoroSupportS5"});
    EXPECT_EQ(Lines(other), std::vector<std::string>{"GetVantoroWakeupCode"});
    controller.reset();  // Windows removes no file that is still open
    std::remove(other.c_str());
}

#if !defined(_WIN32)
// The file is opened once and kept: a file moved away after the first call still takes
// the lines that follow, and none is made afresh under the old name.
TEST_F(SubstituteController, TheFileIsOpenedOnceAndKept) {
    auto controller = LoadController(nullptr);
    ASSERT_TRUE(controller);
    controller->SupportS5();
    const std::string moved = log_ + ".moved";
    // Renaming a file does not disturb a descriptor already open on it, so later lines land in the
    // moved file.
    ASSERT_EQ(std::rename(log_.c_str(), moved.c_str()), 0);
    controller->GetWakeupCode();
    controller->SetDHCPTimeout(2);
    EXPECT_EQ(Lines(moved), (std::vector<std::string>{"VantoroSupportS5", "GetVantoroWakeupCode",
                                                      "VantoroSetDHCPTimeout seconds=2"}));
    EXPECT_FALSE(std::ifstream(log_).is_open()) << "the log was opened again";
    std::remove(moved.c_str());
}

// The log stays open only while the library is loaded: once the last handle goes, so does
// the library, and a later load starts on whatever file the variable then names.
TEST_F(SubstituteController, GoesAwayWithItsLastHandle) {
    auto controller = LoadController(nullptr);
    ASSERT_TRUE(controller);
    controller->SupportS5();
    controller.reset();
    // RTLD_NOLOAD returns a handle only when the library is already loaded, and in that case adds
    // a reference that the dlclose below drops.
    void* still = dlopen(ControllerLibraryName(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the library stayed loaded";
    if (still != nullptr) {
        dlclose(still);
    }
    // Deleted so the line checked below can only be there if the reloaded library opened the file
    // afresh.
    std::remove(log_.c_str());
    controller = LoadController(nullptr);
    ASSERT_TRUE(controller);
    controller->GetWakeupCode();
    EXPECT_EQ(Lines(log_), std::vector<std::string>{"GetVantoroWakeupCode"});
}
#endif

TEST(MakeEndpoint, SockaddrInLayout) {
    // Expected: family 2 in the first byte, port 0x4A1A high byte first, the four address bytes,
    // then eight zeros, the sockaddr_in layout.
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
    // Even when loading fails a controller object comes back, and the report names what was
    // missing.
    auto controller = LoadControllerFrom(GetParam().library, &missing);
    ASSERT_TRUE(controller);
    EXPECT_NE(missing.find(GetParam().mentions), std::string::npos) << missing;
    // Each call checked here must report failure rather than success.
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
    // The DLL beside the test executable is the source of the copy.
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
    // Only a bare file name is given, so the copy could be found only by a search that includes
    // the current directory.
    auto library = OpenControllerLibrary("VantoroPlanted.dll", error);

    // The directory is restored and the copy removed before the check, so a failing expectation
    // leaves nothing behind.
    SetCurrentDirectoryW(previous);
    DeleteFileW(planted.c_str());
    RemoveDirectoryW(dir.c_str());
    EXPECT_EQ(library, nullptr);
}
#endif

}  // namespace
}  // namespace vantoro
