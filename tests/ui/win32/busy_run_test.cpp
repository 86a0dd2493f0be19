// A power command in the real Win32 dialog against a slow HTTPS server (a Linux-side server
// on loopback, started by the test fixture): the window keeps painting with the wait cursor,
// and a press, typing and Return meanwhile are dropped, neither acted on during the run nor
// replayed after it. The run, the server's script and the checks are shared with the Qt test
// (tests/ui/busy_run_harness.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "registration/registration.h"
#include "tests/support/capture_file.h"
#include "tests/ui/busy_run_harness.h"
#include "tests/ui/win32/gui_driver.h"
#include "ui/dialog_templates.h"
#include "ui/win32/main_dialog.h"
#include "ui/win32/prompts.h"

namespace vantoro {
namespace {

using Clock = std::chrono::steady_clock;
using test::GuiScript;
using test::WindowText;
using win32::CVantoroSampleDlg;

// Each scenario has a fixture server of its own, playing its own script from the start.
std::string FixtureDir(const char* variable = "VANTORO_TEST_HTTPS_DIR") {
    const char* dir = std::getenv(variable);
    return dir != nullptr ? dir : "";
}

int ServerPort(const std::string& dir = FixtureDir()) {
    std::ifstream in(dir + "/server.port");
    int port = 0;
    in >> port;
    return port;
}

std::size_t RequestsAtServer(const std::string& dir = FixtureDir()) {
    return test::ReadCaptureFile(dir + "/server.requests").size();
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::size_t CountStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// A popup menu (the system menu, a context menu) is open somewhere on this thread's desktop.
bool MenuOpen() {
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu != nullptr && IsWindowVisible(menu);
}

// Counts the WM_PAINT messages one window receives, by subclassing it for the test.
class PaintCounter {
  public:
    explicit PaintCounter(HWND hwnd) : hwnd_(hwnd) {
        g_counter = this;
        previous_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
    }
    ~PaintCounter() {
        if (IsWindow(hwnd_) && previous_ != nullptr) {
            SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
        }
        g_counter = nullptr;
    }
    PaintCounter(const PaintCounter&) = delete;
    PaintCounter& operator=(const PaintCounter&) = delete;

    bool Installed() const { return previous_ != nullptr; }
    int paints = 0;

  private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        PaintCounter* self = g_counter;
        if (message == WM_PAINT) ++self->paints;
        return CallWindowProcW(self->previous_, hwnd, message, wParam, lParam);
    }
    static inline PaintCounter* g_counter = nullptr;
    HWND hwnd_;
    WNDPROC previous_ = nullptr;
};

// The distinct colours of a window's client area as the screen shows it: a window that
// is not drawn is one flat colour (or the X server's black).
std::size_t DistinctColours(HWND hwnd) {
    RECT rect{};
    if (!GetClientRect(hwnd, &rect)) return 0;
    const int width = rect.right;
    const int height = rect.bottom;
    if (width <= 0 || height <= 0) return 0;
    HDC window = GetDC(hwnd);
    HDC memory = CreateCompatibleDC(window);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(window, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::set<std::uint32_t> colours;
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (BitBlt(memory, 0, 0, width, height, window, 0, 0, SRCCOPY)) {
            GdiFlush();
            const auto* pixels = static_cast<const std::uint32_t*>(bits);
            const std::size_t count =
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
            for (std::size_t i = 0; i < count; ++i) colours.insert(pixels[i] & 0xFFFFFFu);
        }
        SelectObject(memory, old);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(hwnd, window);
    return colours.size();
}

std::wstring ScreenshotPath(const std::wstring& name) {
    CreateDirectoryW(L"screenshots", nullptr);
    return L"screenshots\\" + name + L".bmp";
}

// Key presses as the keyboard delivers them; the dialog's loop translates them into characters.
void PostKeys(HWND hwnd, const wchar_t* text) {
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        const auto key = static_cast<WPARAM>(VkKeyScanW(*c) & 0xFF);
        PostMessageW(hwnd, WM_KEYDOWN, key, 1);
        PostMessageW(hwnd, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    }
}

// Real keyboard input through the system's input queue, to whichever window has the focus.
void TypeKeys(const std::vector<WORD>& keys) {
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT down{};
        down.type = INPUT_KEYBOARD;
        down.ki.wVk = key;
        INPUT up = down;
        up.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(down);
        inputs.push_back(up);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// One key going down or up, as the keyboard sends it; a key that is already down comes
// again as a repeat, the way a key held down keeps coming.
void Key(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof(INPUT));
}

// What the script saw half-way through the run, beyond what both toolkits' tests see.
struct MidRun : test::BusyHalfWay {
    bool repaintedWhileRunning = false;
    std::size_t colours = 0;
    bool screenshot = false;
};

TEST(Win32BusyRun, PaintsWithTheWaitCursorAndDropsInputDuringASlowServer) {
    // The fixture's server plays tests/ui/slow_server.script: the registration is answered
    // after 2.5 s, the withdrawal at once.
    const int port = ServerPort();
    ASSERT_GT(port, 0) << "no fixture server in " << FixtureDir();
    ASSERT_EQ(RequestsAtServer(), 0u);

    test::BusyRunBench bench("localhost:" + std::to_string(port));
    CVantoroSampleDlg* dialog = nullptr;
    CVantoroSampleDlg dlg(
        bench.Services([&](const std::function<void()>& s) { dialog->RunBlocking(s); }));
    dialog = &dlg;

    HWND sleepButton = nullptr;
    HWND idEdit = nullptr;
    std::unique_ptr<PaintCounter> counter;
    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    MidRun mid;
    Clock::time_point pressed{};
    Clock::duration took{};
    bool cursorBackAfterRun = false;
    std::wstring idAfterRun;
    int runsAfterRun = -1;

    GuiScript script;
    script
        .Then("main dialog shown",
              [&] {
                  if (dlg.hwnd() == nullptr || !IsWindowVisible(dlg.hwnd())) return false;
                  sleepButton = GetDlgItem(dlg.hwnd(), IDOK_SLEEP);
                  idEdit = GetDlgItem(dlg.hwnd(), IDC_ID);
                  SetWindowTextW(idEdit, L"office");
                  counter = std::make_unique<PaintCounter>(dlg.hwnd());
                  return true;
              })
        .Then("press Sleep",
              [&] {
                  pressed = Clock::now();
                  PostMessageW(sleepButton, BM_CLICK, 0, 0);
                  return true;
              })
        .Then("run under way", [&] { return bench.running; })
        // From here the server holds its answer back for 2.5 s: the probes run inside that.
        .Then("the registration reached the server", [&] { return RequestsAtServer() >= 1; })
        .Then("press, type and Return during the run",
              [&] {
                  mid.probed = true;
                  mid.running = bench.running;
                  mid.visible = IsWindowVisible(dlg.hwnd()) != FALSE;
                  mid.waitCursor = GetCursor() == wait;
                  RECT r{};
                  GetClientRect(sleepButton, &r);
                  const LPARAM centre = MAKELPARAM(r.right / 2, r.bottom / 2);
                  PostMessageW(sleepButton, WM_LBUTTONDOWN, MK_LBUTTON, centre);
                  PostMessageW(sleepButton, WM_LBUTTONUP, 0, centre);
                  PostMessageW(sleepButton, BM_CLICK, 0, 0);
                  SetFocus(idEdit);
                  SendMessageW(idEdit, EM_SETSEL, 6, 6);
                  PostKeys(idEdit, L"zz");
                  TypeKeys({'Q', VK_RETURN});
                  PostMessageW(idEdit, WM_KEYDOWN, VK_RETURN, 1);
                  PostMessageW(idEdit, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC0000001u));
                  mid.paintsBefore = counter->paints;
                  RedrawWindow(dlg.hwnd(), nullptr, nullptr,
                               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
                  return true;
              })
        .Then("repainted during the run",
              [&] {
                  if (counter->paints == mid.paintsBefore) return false;
                  mid.paintsAfter = counter->paints;
                  mid.repaintedWhileRunning = bench.running;
                  return true;
              })
        .Pause("the controls draw themselves", 5)
        .Then("half-way screenshot",
              [&] {
                  mid.requestsSeen = RequestsAtServer();
                  mid.colours = DistinctColours(dlg.hwnd());
                  mid.screenshot =
                      test::SaveScreenshot(dlg.hwnd(), ScreenshotPath(L"win32_busy_run_half_way"));
                  mid.running = mid.running && bench.running;
                  return true;
              })
        .Then("run ended",
              [&] {
                  if (bench.running) return false;
                  took = Clock::now() - pressed;
                  return true;
              })
        .Pause("nothing dropped comes back", 15)
        .Then("after the run",
              [&] {
                  runsAfterRun = bench.runs;
                  idAfterRun = WindowText(idEdit);
                  cursorBackAfterRun = GetCursor() != wait;
                  // The dialog takes input again.
                  SendMessageW(idEdit, EM_SETSEL, 6, 6);
                  PostKeys(idEdit, L"-2");
                  return true;
              })
        .Then("typing after the run", [&] { return WindowText(idEdit) == L"office-2"; })
        .Then("exit", [&] {
            PostMessageW(GetDlgItem(dlg.hwnd(), IDCANCEL_EXIT), BM_CLICK, 0, 0);
            return true;
        });
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    counter.reset();
    EXPECT_TRUE(script.Finished()) << script.Failure();

    ASSERT_NO_FATAL_FAILURE(test::BusyRunBench::ExpectBusyHalfWay(mid));
    EXPECT_TRUE(mid.repaintedWhileRunning);
    // Background, frame, edit fields, button faces and text: far more than a blank window.
    EXPECT_GE(mid.colours, 4u) << "the dialog is not drawn half-way";
    EXPECT_TRUE(mid.screenshot);

    EXPECT_EQ(runsAfterRun, 1);
    EXPECT_EQ(idAfterRun, L"office");
    EXPECT_TRUE(cursorBackAfterRun);
    bench.ExpectOneRunWithdrawn(took, RequestsAtServer());
}

// Commands posted or sent to the dialog during a run (Sleep, Shutdown, Exit, Close, the
// system menu's Close, the caption's right-click menu, Alt+Space) are refused: none acts
// during the run and none once it has ended. Return, pressed during the run and held, keeps
// repeating after it without pressing Sleep (the default button). The run arms the substitute
// controller library with a DHCP lease that ended two hours ago, which reaches the controller as it
// is.
TEST(Win32BusyRun, CommandsDuringARunAreRefusedAndAnExpiredLeaseReachesTheController) {
    const std::string dir = FixtureDir("VANTORO_COMMANDS_HTTPS_DIR");
    const int port = ServerPort(dir);
    ASSERT_GT(port, 0) << "no fixture server in " << dir;
    ASSERT_EQ(RequestsAtServer(dir), 0u);
    const std::string log = "win32-busy-substitute.log";
    std::remove(log.c_str());
    ASSERT_EQ(_putenv_s("VANTORO_SUBSTITUTE_LOG", log.c_str()), 0);
    std::string missing;
    const std::unique_ptr<Controller> substitute = LoadController(&missing);
    ASSERT_NE(substitute, nullptr);
    ASSERT_TRUE(missing.empty()) << missing;

    test::BusyRunBench bench("localhost:" + std::to_string(port));
    bench.armed = substitute.get();
    bench.lease = -7200;
    CVantoroSampleDlg* dialog = nullptr;
    CVantoroSampleDlg dlg(
        bench.Services([&](const std::function<void()>& s) { dialog->RunBlocking(s); }));
    dialog = &dlg;

    bool triedDuringRun = false;
    bool menuDuringRun = false;
    bool visibleAfterRun = false;
    int runsAfterRun = -1;
    std::thread sender;
    GuiScript script;
    script
        .Then("main dialog shown",
              [&] { return dlg.hwnd() != nullptr && IsWindowVisible(dlg.hwnd()); })
        .Then("press Sleep",
              [&] {
                  PostMessageW(GetDlgItem(dlg.hwnd(), IDOK_SLEEP), BM_CLICK, 0, 0);
                  return true;
              })
        .Then("the registration reached the server",
              [&] { return bench.running && RequestsAtServer(dir) >= 1; })
        .Then("commands during the run",
              [&] {
                  triedDuringRun = bench.running;
                  HWND h = dlg.hwnd();
                  for (const int id : {IDOK_SLEEP, IDC_SHUTDOWN, IDCANCEL_EXIT}) {
                      PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                   reinterpret_cast<LPARAM>(GetDlgItem(h, id)));
                  }
                  PostMessageW(h, WM_CLOSE, 0, 0);
                  PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
                  RECT frame{};
                  GetWindowRect(h, &frame);
                  const LPARAM caption =
                      MAKELPARAM((frame.left + frame.right) / 2,
                                 frame.top + GetSystemMetrics(SM_CYCAPTION) / 2 + 2);
                  PostMessageW(h, WM_NCRBUTTONDOWN, HTCAPTION, caption);
                  PostMessageW(h, WM_NCRBUTTONUP, HTCAPTION, caption);
                  PostMessageW(h, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(h), caption);
                  INPUT altSpace[4]{};
                  for (INPUT& in : altSpace) in.type = INPUT_KEYBOARD;
                  altSpace[0].ki.wVk = VK_MENU;
                  altSpace[1].ki.wVk = VK_SPACE;
                  altSpace[2].ki.wVk = VK_SPACE;
                  altSpace[2].ki.dwFlags = KEYEVENTF_KEYUP;
                  altSpace[3].ki.wVk = VK_MENU;
                  altSpace[3].ki.dwFlags = KEYEVENTF_KEYUP;
                  SendInput(4, altSpace, sizeof(INPUT));
                  Key(VK_RETURN, false);
                  // Another thread's messages are delivered inside the run's waits.
                  sender = std::thread([h] {
                      DWORD_PTR ignored = 0;
                      SendMessageTimeoutW(h, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_NORMAL, 5000,
                                          &ignored);
                      SendMessageTimeoutW(h, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, &ignored);
                  });
                  return true;
              })
        .Then("run ended",
              [&] {
                  if (MenuOpen()) {
                      menuDuringRun = true;
                      EndMenu();
                  }
                  return !bench.running;
              })
        .Then("Return still held after the run",
              [&] {
                  Key(VK_RETURN, false);
                  return true;
              })
        .Pause("nothing refused comes back", 15)
        .Then("after the run",
              [&] {
                  Key(VK_RETURN, true);
                  if (MenuOpen()) {
                      menuDuringRun = true;
                      EndMenu();
                  }
                  runsAfterRun = bench.runs;
                  visibleAfterRun = dlg.hwnd() != nullptr && IsWindowVisible(dlg.hwnd());
                  return true;
              })
        .Then("exit", [&] {
            PostMessageW(GetDlgItem(dlg.hwnd(), IDCANCEL_EXIT), BM_CLICK, 0, 0);
            return true;
        });
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    Key(VK_RETURN, true);  // whatever happened, the key is let go
    if (sender.joinable()) sender.join();
    EXPECT_TRUE(script.Finished()) << script.Failure();
    const std::vector<std::string> calls = LinesOf(log);
    _putenv_s("VANTORO_SUBSTITUTE_LOG", "");
    std::remove(log.c_str());

    EXPECT_TRUE(triedDuringRun) << "the commands were sent outside the run";
    EXPECT_FALSE(menuDuringRun) << "a menu opened during the run";
    EXPECT_TRUE(visibleAfterRun) << "the dialog ended after the run";
    EXPECT_EQ(runsAfterRun, 1);
    EXPECT_EQ(bench.runs, 1);
    EXPECT_EQ(RequestsAtServer(dir), 2u);  // one registration, one withdrawal
    // One arming, and the lease as the source gave it: not clamped, not dropped.
    EXPECT_EQ(CountStartingWith(calls, "VantoroKAP "), 1u);
    EXPECT_EQ(CountStartingWith(calls, "VantoroSetDHCPTimeout "), 1u);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "VantoroSetDHCPTimeout seconds=-7200"),
              calls.end())
        << ::testing::PrintToString(calls);
}

// Return goes down just as a step ends and stays down: it keeps repeating into the question
// the run then asks. The question does not take it; it stays until a key pressed after it
// appeared answers it. Commands posted to the dialog meanwhile, which the question's own
// loop hands to it, are refused as during the rest of the run.
TEST(Win32BusyRun, AKeyHeldFromTheRunDoesNotAnswerTheQuestionItOpens) {
    const std::string dir = FixtureDir("VANTORO_QUESTION_HTTPS_DIR");
    const int port = ServerPort(dir);
    ASSERT_GT(port, 0) << "no fixture server in " << dir;
    ASSERT_EQ(RequestsAtServer(dir), 0u);

    test::BusyRunBench bench("localhost:" + std::to_string(port));
    win32::AppPrompts boxes(nullptr);
    bench.boxes = &boxes;
    CVantoroSampleDlg* dialog = nullptr;
    std::atomic<bool> pressAtStepEnd{false};
    std::atomic<bool> pressedAtStepEnd{false};
    CVantoroSampleDlg dlg(bench.Services([&](const std::function<void()>& s) {
        dialog->RunBlocking([&] {
            s();
            // On the worker, as the registration's answer has come.
            if (pressAtStepEnd.exchange(false)) {
                Key(VK_RETURN, false);
                pressedAtStepEnd = true;
            }
        });
    }));
    dialog = &dlg;

    const std::wstring caption = win32::ToWide(kIdExistCaption);
    HWND question = nullptr;
    std::wstring questionText;
    bool stayed = false;
    bool visibleAfterRun = false;
    GuiScript script;
    script
        .Then("main dialog shown",
              [&] { return dlg.hwnd() != nullptr && IsWindowVisible(dlg.hwnd()); })
        .Then("press Sleep",
              [&] {
                  PostMessageW(GetDlgItem(dlg.hwnd(), IDOK_SLEEP), BM_CLICK, 0, 0);
                  return true;
              })
        .Then("the registration reached the server",
              [&] {
                  if (!bench.running || RequestsAtServer(dir) < 1) return false;
                  pressAtStepEnd = true;
                  return true;
              })
        .Then("the question shown",
              [&] {
                  question = test::FindDialog(caption);
                  if (question == nullptr) return false;
                  questionText = test::StaticTexts(question);
                  Key(VK_RETURN, false);
                  Key(VK_RETURN, false);
                  HWND h = dlg.hwnd();
                  PostMessageW(h, WM_CLOSE, 0, 0);
                  PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
                  for (const int id : {IDOK_SLEEP, IDCANCEL_EXIT}) {
                      PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                   reinterpret_cast<LPARAM>(GetDlgItem(h, id)));
                  }
                  return true;
              })
        .Pause("the held key repeats", 10)
        .Then("answered with a key pressed now",
              [&] {
                  stayed = IsWindow(question) && IsWindowVisible(question);
                  TypeKeys({VK_ESCAPE});
                  return true;
              })
        .Then("run ended",
              [&] {
                  Key(VK_RETURN, true);
                  return !bench.running;
              })
        .Pause("nothing refused comes back", 10)
        .Then("after the run",
              [&] {
                  visibleAfterRun = dlg.hwnd() != nullptr && IsWindowVisible(dlg.hwnd());
                  return true;
              })
        .Then("exit", [&] {
            PostMessageW(GetDlgItem(dlg.hwnd(), IDCANCEL_EXIT), BM_CLICK, 0, 0);
            return true;
        });
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    Key(VK_RETURN, true);  // whatever happened, the key is let go
    EXPECT_TRUE(script.Finished()) << script.Failure();

    EXPECT_TRUE(pressedAtStepEnd);
    ASSERT_NE(question, nullptr) << "the question was answered before it could be seen";
    EXPECT_EQ(questionText, win32::ToWide(kIdExistQuestion));
    EXPECT_TRUE(stayed) << "the held Return answered the question";
    EXPECT_TRUE(visibleAfterRun) << "the dialog ended after the run";
    // Escape said Cancel: no overwrite, no sleep.
    EXPECT_EQ(RequestsAtServer(dir), 1u);
    EXPECT_EQ(std::count(bench.journal.begin(), bench.journal.end(), "Suspend"), 0);
    EXPECT_EQ(bench.runs, 1);
}

}  // namespace
}  // namespace vantoro
