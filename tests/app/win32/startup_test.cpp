// Start-up of the Windows application (sockets, the failure message, the dialog run) and
// the resources compiled into VantoroSample.exe.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <string>
#include <vector>

#include "app/win32/application.h"
#include "tests/ui/win32/gui_driver.h"
#include "ui/main_dialog_logic.h"
#include "ui/win32/prompts.h"

namespace vantoro {
namespace {

using test::FindDialog;
using test::GuiScript;
using test::StaticTexts;
using test::ThreadDialogs;
using test::WindowText;
using win32::CVantoroSampleApp;
using win32::SocketStartup;
using win32::WinsockStartup;

// The whole text the failure box must carry; the test expects this one entry from the box's static
// texts and nothing more.
const std::wstring kSocketsFailed = L"Windows \u901a\u8a0a\u7aef\u5b89\u88dd\u5931\u6557\u3002";

// Stands in for the socket start-up handed to CVantoroSampleApp: it counts each Start and Stop and
// lets a test choose what Start reports, so the tests can check that start-up happens once and
// release follows only a start that succeeded.
class FakeSockets final : public SocketStartup {
  public:
    // Set to false to send InitInstance down its failure path.
    bool startResult = true;
    int starts = 0;
    int stops = 0;
    bool Start() override {
        ++starts;
        return startResult;
    }
    void Stop() override { ++stops; }
};

TEST(Win32Startup, SocketFailureShowsString103OnceAndNoDialog) {
    FakeSockets sockets;
    sockets.startResult = false;
    // Counts runs of the dialog callback; it must stay zero because the dialog is never reached
    // when sockets fail.
    int dialogRuns = 0;
    const std::wstring appName = win32::ApplicationName();
    std::vector<std::wstring> boxes;
    std::vector<std::wstring> otherWindows;
    // Kept so the second step can pass over the first box, which may still be listed while it
    // closes.
    HWND firstBox = nullptr;
    bool result = true;
    {
        CVantoroSampleApp app(sockets, [&] {
            ++dialogRuns;
            return INT_PTR{2};
        });
        GuiScript script;
        script
            .Then("message box",
                  [&] {
                      // Every window of this thread not titled with the application name is
                      // collected, so the test can show that no other box or dialog came up.
                      for (HWND w : ThreadDialogs()) {
                          if (WindowText(w) != appName) otherWindows.push_back(WindowText(w));
                      }
                      HWND box = FindDialog(appName);
                      if (box == nullptr) return false;
                      firstBox = box;
                      boxes.push_back(StaticTexts(box));
                      // A box with no owner shows it appeared before any main window existed.
                      EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr) << "no main window yet";
                      EXPECT_TRUE(
                          test::SaveScreenshot(box, L"screenshots\\win32-sockets-failed.bmp"));
                      // Posting the OK click lets the modal box return; without it InitInstance
                      // would never come back and the test would hang.
                      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                      return true;
                  })
            .Then("a second box", [&] {
                // Never expected: InitInstance returns right after the first box, and
                // this step must still be pending then.
                for (HWND box : ThreadDialogs()) {
                    // Skipping the first box keeps this step from counting the same box twice.
                    if (WindowText(box) != appName || box == firstBox) continue;
                    boxes.push_back(StaticTexts(box));
                    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                    return true;
                }
                return false;
            });
        // The screenshot folder must exist before the first step saves into it; a failure because
        // it already exists does no harm.
        CreateDirectoryW(L"screenshots", nullptr);
        // Started before InitInstance, because InitInstance does not return until the script has
        // pressed OK.
        script.Start();
        result = app.InitInstance();
        // One step done means the second box never appeared; it is checked while the script still
        // exists, so Failure can say which step was stuck.
        EXPECT_EQ(script.StepsDone(), 1u) << script.Failure();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(boxes, std::vector<std::wstring>{kSocketsFailed});
    EXPECT_TRUE(otherWindows.empty());
    EXPECT_EQ(dialogRuns, 0);
    EXPECT_EQ(sockets.starts, 1);
    EXPECT_EQ(sockets.stops, 0) << "nothing to release after a failed start";
}

// Success path: the callback notes how many Stop calls had happened while the dialog ran, and the
// counts before and after the app's scope show that sockets are released only when the app is
// destroyed.
TEST(Win32Startup, RunsTheDialogOnceThenReleasesSocketsAtExit) {
    FakeSockets sockets;
    int dialogRuns = 0;
    // Starts at -1 so that a dialog that never ran fails the check against zero.
    int stopsWhileRunning = -1;
    bool result = true;
    {
        CVantoroSampleApp app(sockets, [&] {
            ++dialogRuns;
            stopsWhileRunning = sockets.stops;
            EXPECT_TRUE(ThreadDialogs().empty()) << "no message box before the dialog";
            return INT_PTR{2};
        });
        result = app.InitInstance();
        EXPECT_EQ(sockets.stops, 0) << "sockets stay up for the life of the process";
    }
    // InitInstance reports false here too, after the dialog has run, so the return value alone
    // does not separate success from failure.
    EXPECT_FALSE(result);
    EXPECT_EQ(dialogRuns, 1);
    EXPECT_EQ(stopsWhileRunning, 0);
    EXPECT_EQ(sockets.starts, 1);
    EXPECT_EQ(sockets.stops, 1);
}

// Stand-ins for WSAStartup/WSACleanup that grant a chosen version.
int g_startResult = 0;
// Shared between the fakes and the test; each case resets them, since all parameter cases run in
// one process.
WORD g_granted = 0;
WORD g_requested = 0;
int g_cleanups = 0;

// Records the requested version and reports the chosen one in wVersion, whose low byte is the
// major and high byte the minor version, so 0x0102 means 2.1.
int WSAAPI FakeStart(WORD requested, LPWSADATA data) {
    g_requested = requested;
    data->wVersion = g_granted;
    return g_startResult;
}

int WSAAPI FakeCleanup() {
    ++g_cleanups;
    return 0;
}

// One row of the table: what the fake start returns and grants, whether Start should succeed, how
// many cleanups follow, and the last socket error expected.
struct VersionCase {
    const char* name;
    int startResult;
    WORD granted;
    bool ok;
    int cleanups;
    int lastError;  // 0: not looked at
};

class Win32WinsockVersion : public testing::TestWithParam<VersionCase> {};

// Only a granted 1.1 is accepted; any other granted version makes Start clean up once and set
// WSAVERNOTSUPPORTED, while a failing start call is followed by no cleanup.
TEST_P(Win32WinsockVersion, AcceptsExactly1Point1) {
    const VersionCase& c = GetParam();
    g_startResult = c.startResult;
    g_granted = c.granted;
    g_requested = 0;
    g_cleanups = 0;
    // Cleared so that an error left by an earlier case cannot satisfy the check below.
    WSASetLastError(0);
    // The fakes replace the real start and cleanup functions through the constructor.
    WinsockStartup sockets(&FakeStart, &FakeCleanup);
    EXPECT_EQ(sockets.Start(), c.ok);
    // Whatever is granted, the request is always 0x0101, version 1.1.
    EXPECT_EQ(g_requested, 0x0101);
    EXPECT_EQ(g_cleanups, c.cleanups);
    if (c.lastError != 0) {
        EXPECT_EQ(WSAGetLastError(), c.lastError);
    }
}

// The lambda gives each instance its row's name, so a failure reads Granted22 rather than an
// index.
INSTANTIATE_TEST_SUITE_P(
    Versions, Win32WinsockVersion,
    testing::Values(VersionCase{"Granted11", 0, 0x0101, true, 0, 0},
                    VersionCase{"Granted22", 0, 0x0202, false, 1, WSAVERNOTSUPPORTED},
                    VersionCase{"Granted10", 0, 0x0001, false, 1, WSAVERNOTSUPPORTED},
                    VersionCase{"Granted21", 0, 0x0102, false, 1, WSAVERNOTSUPPORTED},
                    VersionCase{"CallFails", WSASYSNOTREADY, 0x0101, false, 0, 0}),
    [](const testing::TestParamInfo<VersionCase>& p) { return p.param.name; });

// Uses the real Windows Sockets instead of the fakes; opening a UDP socket shows the started
// version is usable before Stop.
TEST(Win32Startup, RealWindowsSockets11StartsAndStops) {
    WinsockStartup sockets;
    ASSERT_TRUE(sockets.Start());
    // A socket can be made without further set-up.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
    sockets.Stop();
}

// ---------------------------------------------------------------------------------------
// VantoroSample.exe's resources

std::wstring ExecutablePath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    // Cuts after the last slash or backslash, leaving the test's folder; with no separator, npos +
    // 1 wraps to 0 and the whole name is erased, leaving just VantoroSample.exe.
    path.erase(path.find_last_of(L"\\/") + 1);
    return path + L"VantoroSample.exe";
}

// Maps VantoroSample.exe only as data and image resources so none of its code runs; the destructor
// frees it, and copying is deleted so the module is never freed twice.
class ExecutableModule {
  public:
    ExecutableModule()
        : module_(LoadLibraryExW(ExecutablePath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~ExecutableModule() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    ExecutableModule(const ExecutableModule&) = delete;
    ExecutableModule& operator=(const ExecutableModule&) = delete;
    HMODULE get() const { return module_; }

    // Looks a resource up in exactly the given language and returns its raw bytes; an empty string
    // means it was not found or could not be loaded.
    std::string Resource(LPCWSTR type, LPCWSTR name, LANGID language) const {
        HRSRC found = FindResourceExW(module_, type, name, language);
        if (found == nullptr) return {};
        const char* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
        return data == nullptr ? std::string() : std::string(data, SizeofResource(module_, found));
    }

  private:
    HMODULE module_;
};

// Primary language Chinese with the Traditional sublanguage gives language id 0x0404, the value
// the version record's translation entry must also carry.
const LANGID kChineseTaiwan = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);

TEST(Win32Executable, CarriesDialogsStringsAndIcon) {
    ExecutableModule exe;
    ASSERT_NE(exe.get(), nullptr) << "VantoroSample.exe beside the test";
    EXPECT_FALSE(exe.Resource(RT_DIALOG, MAKEINTRESOURCEW(IDD_MAIN), kChineseTaiwan).empty());
    EXPECT_FALSE(exe.Resource(RT_DIALOG, MAKEINTRESOURCEW(IDD_ABOUT), kChineseTaiwan).empty());
    // String resources are stored in blocks of sixteen, so block 7 holds string ids 96 to 111.
    EXPECT_FALSE(exe.Resource(RT_STRING, MAKEINTRESOURCEW(7), kChineseTaiwan).empty());
    // The icon group is looked up in US English, not in the dialogs' language.
    const std::string group = exe.Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_APP),
                                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    // A group icon directory starts with three 16-bit fields, reserved, type and image count, so
    // six bytes are needed and byte 4 is the low byte of the count.
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(group[4]), 9u) << "nine images";
}

// Reads the manifest bytes as text and looks for the elevation request, the version 6 Common
// Controls dependency and the architecture set by the build.
TEST(Win32Executable, ManifestAsksForAdministratorAndCommonControls6) {
    ExecutableModule exe;
    ASSERT_NE(exe.get(), nullptr);
    std::string manifest;
    // The manifest is resource 1 of type 24 in whatever language the compiler gave it.
    HRSRC found = FindResourceW(exe.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    manifest.assign(static_cast<const char*>(LockResource(LoadResource(exe.get(), found))),
                    SizeofResource(exe.get(), found));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
    EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
    // amd64 for the x86_64 build, x86 for the i686 one.
    EXPECT_NE(manifest.find("processorArchitecture=\"" VANTORO_MANIFEST_ARCH "\""),
              std::string::npos);
}

std::wstring VersionString(const std::vector<char>& info, const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    // 040403b6 is language 0x0404 with code page 0x03b6, which is 950, the same pair the
    // translation entry in VersionRecord must hold.
    const std::wstring path = L"\\StringFileInfo\\040403b6\\" + name;
    // A missing value and a zero-length one both come back empty.
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
    // The length counts wide characters including the terminator, which the loop then strips.
    std::wstring text(static_cast<const wchar_t*>(value), length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

TEST(Win32Executable, VersionRecord) {
    const std::wstring path = ExecutablePath();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    // The root path yields the fixed-size record that holds the numeric versions.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000002u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));

    EXPECT_EQ(VersionString(info, L"FileVersion"), L"1.0.0.2");
    EXPECT_EQ(VersionString(info, L"ProductVersion"), L"1.0.0.1");
    EXPECT_EQ(VersionString(info, L"InternalName"), L"VantoroSample.exe");
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"VantoroSample.exe");
    for (const wchar_t* name :
         {L"CompanyName", L"FileDescription", L"ProductName", L"LegalCopyright"}) {
        EXPECT_FALSE(VersionString(info, name).empty()) << name;
    }

    WORD* translation = nullptr;
    UINT translationLength = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &translationLength));
    // Four bytes are one pair of 16-bit words, so exactly one language and code-page pair is
    // declared.
    ASSERT_EQ(translationLength, 4u);
    EXPECT_EQ(translation[0], 0x0404);
    EXPECT_EQ(translation[1], 950);
}

}  // namespace
}  // namespace vantoro
