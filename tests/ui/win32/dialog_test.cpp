// The real Win32 dialogs under the dialog manager: layout from the compiled resources,
// the live controls, initialisation messages, power buttons, ending and the About box.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "tests/ui/dialog_fakes.h"
#include "tests/ui/win32/dialog_resources.h"
#include "tests/ui/win32/gui_driver.h"
#include "ui/dialog_templates.h"
#include "ui/main_dialog_logic.h"
#include "ui/win32/main_dialog.h"
#include "ui/win32/prompts.h"

namespace vantoro {
namespace {

using test::Children;
using test::ClassOf;
using test::FindDialog;
using test::GuiScript;
using test::StaticTexts;
using test::ThreadDialogs;
using test::WindowText;
using win32::CVantoroSampleDlg;

// Dialogs and strings are looked up in this language and icons in kEnglishUs; FindResourceExW
// takes only an exact match, so each resource must exist in the language used for it.
const LANGID kChineseTaiwan = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);
const LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
const std::wstring kMainCaption = L"VantoroSample";
const std::wstring kAboutCaption = L"\u95dc\u65bc VantoroSample";  // 關於 VantoroSample
const std::wstring kAboutMenuText = L"\u95dc\u65bc VantoroSample(&A)...";
const std::wstring kOkText = L"\u78ba\u5b9a";  // 確定
// Server name handed to the dialog; the server edit box is expected to show it as
// "wol.test.example".
const std::u16string kServer = u"wol.test.example";

// Fake services plus records of what the dialog asked of them, inspected after DoModal returns;
// each test's dialog and script hold references into it, so it must outlive both.
struct Harness {
    test::DialogController controller;
    SelectedAdapterRecord adapter;
    bool adapterFound = true;
    int findCalls = 0;
    std::vector<int> targets;
    bool dialogOpenDuringCommand = true;
    HWND dialogWindow = nullptr;

    // The lambdas capture this, so the returned services are usable only while this Harness lives;
    // the entries follow the order DialogServices takes them in: adapter-found callback,
    // controller, adapter, command callback, server.
    DialogServices Services() {
        return DialogServices{
            [this] {
                ++findCalls;
                // Counted so a test can check that the lookup ran exactly once.
                return adapterFound;
            },
            controller,
            adapter,
            [this](int target) {
                targets.push_back(target);
                // Once any command runs while dialogWindow is hidden or still null, the flag stays
                // false; IsWindowVisible is false for a null handle, so a command before
                // MainDialogShown also clears it.
                dialogOpenDuringCommand = dialogOpenDuringCommand && IsWindowVisible(dialogWindow);
            },
            kServer,
        };
    }
};

std::wstring ScreenshotPath(const std::wstring& name) {
    // Creates the folder under the working directory each time, ignoring the failure when it
    // already exists; "win32-main" gives "screenshots\\win32-main.bmp".
    CreateDirectoryW(L"screenshots", nullptr);
    return L"screenshots\\" + name + L".bmp";
}

HWND Item(HWND dialog, int id) {
    return GetDlgItem(dialog, id);
}

// Steps shared by many tests.
GuiScript::Step MainDialogShown(CVantoroSampleDlg& dlg, Harness& h) {
    // Returns false until the dialog exists and is visible, so the script waits here. It then
    // records the handle that the command callback's visibility check uses; dlg and h are captured
    // by reference and must outlive the script.
    return [&dlg, &h] {
        if (dlg.hwnd() == nullptr || !IsWindowVisible(dlg.hwnd())) return false;
        h.dialogWindow = dlg.hwnd();
        return true;
    };
}

GuiScript::Step Click(CVantoroSampleDlg& dlg, int id) {
    return [&dlg, id] {
        // Posted rather than sent, so the step returns at once and the click is handled inside the
        // dialog's modal loop, where the button notifies the dialog as a real click would.
        PostMessageW(Item(dlg.hwnd(), id), BM_CLICK, 0, 0);
        return true;
    };
}

// ---------------------------------------------------------------------------------------
// Compiled resources

struct ExpectedItem {
    // One row per control, in template order; className is the canonical spelling the reader
    // produces, and a null text marks a row that is checked by content instead of by equality.
    int id;
    const wchar_t* className;
    const wchar_t* text;
    short x, y, cx, cy;
    std::uint32_t style;
};

TEST(Win32Resources, MainTemplateIsTheDesignedLayout) {
    // Loads the main dialog as compiled, not the live window, so these values are the template's
    // own dialog units and style bits.
    const auto dialog = test::LoadDialogTemplate(IDD_MAIN, kChineseTaiwan);
    ASSERT_TRUE(dialog.has_value()) << "template 102 in language 1028";
    EXPECT_EQ(dialog->style, 0x90C800C8u);
    EXPECT_EQ(dialog->exStyle, 0x00040000u);
    EXPECT_EQ(dialog->x, 0);
    EXPECT_EQ(dialog->y, 0);
    EXPECT_EQ(dialog->cx, 153);
    EXPECT_EQ(dialog->cy, 104);
    EXPECT_EQ(dialog->caption, kMainCaption);
    EXPECT_EQ(dialog->pointSize, 9);
    EXPECT_EQ(dialog->weight, 0);
    EXPECT_EQ(dialog->italic, 0);
    EXPECT_EQ(dialog->charset, 1);
    EXPECT_EQ(dialog->typeface, L"MS Shell Dlg");

    const ExpectedItem expected[] = {
        {1, L"Button", L"Sleep", 14, 66, 50, 14, 0x50010001},
        {2, L"Button", L"Exit", 81, 82, 50, 14, 0x50010000},
        {-1, L"Static", L"Server:", 17, 17, 26, 10, 0x50020000},
        {-1, L"Static", L"ID:", 18, 33, 21, 10, 0x50020000},
        {1000, L"Edit", L"", 45, 15, 78, 14, 0x50810080},
        {1001, L"Edit", L"", 44, 32, 78, 12, 0x50810080},
        {1002, L"Button", L"Enable Server Respone Ack pattern", 17, 49, 125, 13, 0x50010003},
        {1003, L"Button", L"Shutdown", 15, 82, 49, 14, 0x50010000},
        {3, L"Button", L"Hibernate", 81, 66, 50, 14, 0x40010001},
    };
    // Asserted before the loop so the index below can never run past the parsed items.
    ASSERT_EQ(dialog->items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const test::TemplateItem& item = dialog->items[i];
        const ExpectedItem& want = expected[i];
        // Names the failing row, since the same expectations repeat for every control.
        SCOPED_TRACE(testing::Message() << "row " << i << " id " << want.id);
        EXPECT_EQ(item.id, want.id);
        EXPECT_EQ(item.className, want.className);
        EXPECT_EQ(item.text, want.text);
        EXPECT_EQ(item.x, want.x);
        EXPECT_EQ(item.y, want.y);
        EXPECT_EQ(item.cx, want.cx);
        EXPECT_EQ(item.cy, want.cy);
        EXPECT_EQ(item.style, want.style);
        // No control in the main template may carry an extended style.
        EXPECT_EQ(item.exStyle, 0u);
    }
}

TEST(Win32Resources, AboutTemplateIsTheDesignedLayout) {
    const auto dialog = test::LoadDialogTemplate(IDD_ABOUT, kChineseTaiwan);
    ASSERT_TRUE(dialog.has_value()) << "template 100 in language 1028";
    EXPECT_EQ(dialog->style, 0x80C800C8u);
    EXPECT_EQ(dialog->exStyle, 0u);
    EXPECT_EQ(dialog->cx, 170);
    EXPECT_EQ(dialog->cy, 62);
    EXPECT_EQ(dialog->caption, kAboutCaption);
    EXPECT_EQ(dialog->pointSize, 9);
    EXPECT_EQ(dialog->charset, 1);
    EXPECT_EQ(dialog->typeface, L"MS Shell Dlg");

    // The first row's text is the icon id stored as an ordinal, which StringOrOrdinal turns into
    // "#" followed by the number.
    const ExpectedItem expected[] = {
        {-1, L"Static", L"#128", 14, 14, 21, 20, 0x50000003},
        {-1, L"Static", L"VantoroSample, 1.0 \u7248", 42, 14, 114, 8, 0x50020080},
        {-1, L"Static", nullptr, 42, 26, 114, 8, 0x50020000},  // a copyright notice
        {1, L"Button", L"\u78ba\u5b9a", 113, 41, 50, 14, 0x50030001},
    };
    ASSERT_EQ(dialog->items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const test::TemplateItem& item = dialog->items[i];
        const ExpectedItem& want = expected[i];
        SCOPED_TRACE(testing::Message() << "row " << i);
        EXPECT_EQ(item.id, want.id);
        EXPECT_EQ(item.className, want.className);
        // A null text marks the one row that is compared loosely; every other row must match
        // exactly.
        if (want.text != nullptr) {
            EXPECT_EQ(item.text, want.text);
        } else {
            EXPECT_NE(item.text.find(L"Copyright"), std::wstring::npos);
        }
        EXPECT_EQ(item.x, want.x);
        EXPECT_EQ(item.y, want.y);
        EXPECT_EQ(item.cx, want.cx);
        EXPECT_EQ(item.cy, want.cy);
        EXPECT_EQ(item.style, want.style);
    }
}

// The Qt dialogs are built from the same tables: a template that differs from them in any
// control would let the two toolkits drift apart.
class Win32TemplateMatchesSharedTable : public testing::TestWithParam<const DialogTemplate*> {};

TEST_P(Win32TemplateMatchesSharedTable, EveryControlInOrder) {
    // Only caption, size, id, class, text and position are compared with the shared table; style
    // bits are left to the two tests above.
    const DialogTemplate& want = *GetParam();
    const auto dialog = test::LoadDialogTemplate(want.id, kChineseTaiwan);
    ASSERT_TRUE(dialog.has_value()) << want.name;
    EXPECT_EQ(dialog->cx, want.width);
    EXPECT_EQ(dialog->cy, want.height);
    // The template strings are wide, so the shared values are converted with ToWide before
    // comparing.
    EXPECT_EQ(dialog->caption, win32::ToWide(want.caption));
    ASSERT_EQ(dialog->items.size(), want.controls.size());
    for (std::size_t i = 0; i < want.controls.size(); ++i) {
        const test::TemplateItem& item = dialog->items[i];
        const ControlTemplate& control = want.controls[i];
        SCOPED_TRACE(testing::Message() << want.name << " " << control.name);
        EXPECT_EQ(item.id, control.id);
        EXPECT_EQ(item.className, win32::ToWide(control.windowClass));
        // The icon control names its icon resource instead of a text.
        const std::wstring text = control.name == "IDC_STATIC_ICON"
                                      ? L"#" + std::to_wstring(IDI_APP)
                                      : win32::ToWide(control.text);
        EXPECT_EQ(item.text, text);
        EXPECT_EQ(item.x, control.x);
        EXPECT_EQ(item.y, control.y);
        EXPECT_EQ(item.cx, control.width);
        EXPECT_EQ(item.cy, control.height);
    }
}

INSTANTIATE_TEST_SUITE_P(BothDialogs, Win32TemplateMatchesSharedTable,
                         testing::Values(&kMainTemplate, &kAboutTemplate));

TEST(Win32Resources, AboutMenuStringIsTheSharedText) {
    // Both sides pass through ToWide, so the check concerns the stored text and not the
    // conversion.
    EXPECT_EQ(win32::ToWide(win32::LoadResourceString(IDS_ABOUT_MENU)),
              win32::ToWide(vantoro::kAboutMenuText));
}

TEST(Win32Resources, StringsInTraditionalChinese) {
    // Strings 96..111 share block 7.
    HMODULE module = GetModuleHandleW(nullptr);
    // Type 6 is the string-table resource type; strings are stored sixteen per block, with the
    // block number id / 16 + 1, so ids 96..111 give 96 / 16 + 1 = 7.
    EXPECT_NE(FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(7), kChineseTaiwan),
              nullptr);
    EXPECT_EQ(win32::ToWide(win32::LoadResourceString(IDS_ABOUT_MENU)), kAboutMenuText);
    EXPECT_EQ(win32::ToWide(win32::LoadResourceString(IDS_SOCKETS_FAILED)),
              L"Windows \u901a\u8a0a\u7aef\u5b89\u88dd\u5931\u6557\u3002");
    // 102 also lies in 96..111, so this is an empty slot inside a block that exists.
    EXPECT_TRUE(win32::LoadResourceString(102).empty()) << "a missing string is empty";
}

TEST(Win32Resources, IconGroupHasNineImages) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
                                  MAKEINTRESOURCEW(IDI_APP), kEnglishUs);
    ASSERT_NE(found, nullptr) << "icon group 128 in language 1033";
    const auto* data = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, found)));
    ASSERT_NE(data, nullptr);
    // Reads the icon group header directly: the little-endian word at offset 2 is the resource
    // type and the word at 4 is the image count, with 14-byte entries starting at offset 6.
    auto word = [data](std::size_t at) {
        return static_cast<unsigned>(data[at] | (data[at + 1] << 8));
    };
    EXPECT_EQ(word(2), 1u);  // icons
    ASSERT_EQ(word(4), 9u);
    std::vector<std::pair<unsigned, unsigned>> seen;  // (size, bits)
    for (std::size_t i = 0; i < 9; ++i) {
        // Entry i starts at 6 + 14 * i, so the third entry starts at 34; byte 0 is the width, byte
        // 1 the height, and bytes 6..7 the bit count.
        const std::uint8_t* entry = data + 6 + i * 14;
        EXPECT_EQ(entry[0], entry[1]) << "square";
        seen.emplace_back(entry[0], static_cast<unsigned>(entry[6] | (entry[7] << 8)));
    }
    // Nine required size and depth pairs are checked against nine entries, so any duplicate entry
    // leaves one pair missing.
    for (unsigned size : {48u, 32u, 16u}) {
        for (unsigned bits : {4u, 8u, 24u}) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(size, bits)), seen.end())
                << size << " px, " << bits << " bits";
        }
    }
    // Also checks that the system can build an icon from the group, not just that the bytes are
    // there.
    EXPECT_NE(LoadIconW(module, MAKEINTRESOURCEW(IDI_APP)), nullptr);
}

// ---------------------------------------------------------------------------------------
// The live main dialog

struct LiveControl {
    // Expected live state. styleBits is tested as a subset of the window style, so a kind whose
    // value is zero, such as BS_PUSHBUTTON, adds nothing to the check.
    int id;
    const wchar_t* className;
    const wchar_t* text;
    bool visible;
    DWORD styleBits;  // WS_TABSTOP / WS_GROUP and the control's kind, as the template gives
};

TEST(Win32MainDialog, ShowsEveryControlAsInitialised) {
    Harness h;
    // A distinct address, so the controller's initialisation call can be matched to this adapter
    // afterwards.
    h.adapter.macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    // Dialogs on this thread other than the main one; any entry would be a message box raised
    // during start-up.
    std::vector<HWND> boxesSeen;
    script.Then("main dialog shown", MainDialogShown(dlg, h))
        .Pause("let it paint", 5)
        .Then("controls",
              [&] {
                  HWND d = dlg.hwnd();
                  EXPECT_EQ(WindowText(d), kMainCaption);
                  const LiveControl controls[] = {
                      {1, L"Button", L"Sleep", true, WS_TABSTOP},
                      {2, L"Button", L"Exit", true, WS_TABSTOP | BS_PUSHBUTTON},
                      {1000, L"Edit", L"wol.test.example", true, WS_TABSTOP | ES_AUTOHSCROLL},
                      {1001, L"Edit", L"", true, WS_TABSTOP | ES_AUTOHSCROLL},
                      {1002, L"Button", L"Enable Server Respone Ack pattern", true,
                       WS_TABSTOP | BS_AUTOCHECKBOX},
                      {1003, L"Button", L"Shutdown", true, WS_TABSTOP | BS_PUSHBUTTON},
                      {3, L"Button", L"Hibernate", false, WS_TABSTOP},
                  };
                  for (const LiveControl& want : controls) {
                      SCOPED_TRACE(testing::Message() << "control " << want.id);
                      HWND c = Item(d, want.id);
                      if (c == nullptr) {
                          ADD_FAILURE() << "missing";
                          continue;
                      }
                      EXPECT_EQ(ClassOf(c), want.className);
                      EXPECT_EQ(WindowText(c), want.text);
                      // Hibernate exists but starts hidden, yet it must still be enabled.
                      EXPECT_EQ(IsWindowVisible(c) != 0, want.visible);
                      EXPECT_TRUE(IsWindowEnabled(c));
                      const auto style = static_cast<DWORD>(GetWindowLongW(c, GWL_STYLE));
                      EXPECT_EQ(style & want.styleBits, want.styleBits) << std::hex << style;
                      EXPECT_EQ((style & WS_VISIBLE) != 0, want.visible);
                  }
                  // The two labels have no id of their own.
                  std::vector<std::wstring> labels;
                  for (HWND c : Children(d)) {
                      // The template's -1 id may read back as -1 or in its 16-bit form 0xFFFF, so
                      // both are accepted.
                      if (GetDlgCtrlID(c) == -1 || GetDlgCtrlID(c) == 0xFFFF)
                          labels.push_back(WindowText(c));
                  }
                  EXPECT_EQ(labels, (std::vector<std::wstring>{L"Server:", L"ID:"}));
                  EXPECT_EQ(SendMessageW(Item(d, 1002), BM_GETCHECK, 0, 0), BST_UNCHECKED);
                  EXPECT_EQ(GetFocus(), Item(d, 1)) << "focus on Sleep";
                  HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP));
                  // LoadIconW returns the shared handle for a resource, so the dialog's icons can
                  // be compared by handle.
                  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(d, WM_GETICON, ICON_BIG, 0)),
                            icon);
                  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(d, WM_GETICON, ICON_SMALL, 0)),
                            icon);
                  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(d, WM_QUERYDRAGICON, 0, 0)), icon);
                  // Centred on the primary display's work area.
                  RECT work{}, rect{};
                  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
                  GetWindowRect(d, &rect);
                  // Centre points are compared within one pixel, since halving odd sizes in
                  // integers can differ by one.
                  EXPECT_NEAR((rect.left + rect.right) / 2, (work.left + work.right) / 2, 1);
                  EXPECT_NEAR((rect.top + rect.bottom) / 2, (work.top + work.bottom) / 2, 1);
                  // Extended style: its own taskbar button.
                  EXPECT_TRUE(GetWindowLongW(d, GWL_EXSTYLE) & WS_EX_APPWINDOW);
                  for (HWND w : ThreadDialogs()) {
                      if (w != d) boxesSeen.push_back(w);
                  }
                  // Relies on the window having been painted, hence the earlier pause.
                  EXPECT_TRUE(test::SaveScreenshot(d, ScreenshotPath(L"win32-main")));
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    // Exit has id 2, the same value as IDCANCEL, so clicking it ends the run with IDCANCEL.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
    EXPECT_TRUE(boxesSeen.empty()) << "no message box when adapter and controller are fine";
    // The adapter is looked up once, and its MAC address goes to the controller's single
    // initialisation.
    EXPECT_EQ(h.findCalls, 1);
    ASSERT_EQ(h.controller.initCalls.size(), 1u);
    EXPECT_EQ(h.controller.initCalls[0], h.adapter.macAddress);
    EXPECT_TRUE(h.targets.empty());
}

struct SoftOffCase {
    // Value the fake controller reports, and whether Shutdown should then be enabled.
    int supportS5;
    bool shutdownEnabled;
};

class Win32SoftOffSupport : public testing::TestWithParam<SoftOffCase> {};

TEST_P(Win32SoftOffSupport, DecidesWhetherShutdownIsEnabled) {
    Harness h;
    h.controller.supportS5Result = GetParam().supportS5;
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    script.Then("main dialog shown", MainDialogShown(dlg, h))
        .Then("shutdown state",
              [&] {
                  EXPECT_EQ(IsWindowEnabled(Item(dlg.hwnd(), IDC_SHUTDOWN)) != 0,
                            GetParam().shutdownEnabled);
                  // Sleep and Exit stay enabled whatever the controller reports.
                  EXPECT_TRUE(IsWindowEnabled(Item(dlg.hwnd(), IDOK_SLEEP)));
                  EXPECT_TRUE(IsWindowEnabled(Item(dlg.hwnd(), IDCANCEL_EXIT)));
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
}

// Only the low byte decides: 0x101 and -1 (low byte 0xFF) enable Shutdown, while 0x100 and 0xFF00
// (low byte 0) disable it just as 0 does.
INSTANTIATE_TEST_SUITE_P(LowByteDecides, Win32SoftOffSupport,
                         testing::Values(SoftOffCase{1, true}, SoftOffCase{0, false},
                                         SoftOffCase{0x100, false}, SoftOffCase{0x101, true},
                                         SoftOffCase{0xFF00, false}, SoftOffCase{-1, true}));

TEST(Win32MainDialog, ReportsMissingAdapterAndRefusingControllerBeforeShowing) {
    Harness h;
    h.adapterFound = false;
    // Both failures are set at once, so the two boxes must come one after the other.
    h.controller.initSpResult = 1;
    CVantoroSampleDlg dlg(h.Services());
    const std::wstring appName = win32::ApplicationName();
    std::vector<std::wstring> texts;
    HWND lastBox = nullptr;
    GuiScript script;
    // Builds a step that answers one box. expected is captured by copy because the outer parameter
    // ends when answerBox returns; the other captures are locals of the test.
    auto answerBox = [&](const wchar_t* expected) {
        return [&, expected] {
            HWND box = FindDialog(appName);
            // Returning false waits for a box, and skipping lastBox keeps the first box from being
            // answered twice while it is still closing.
            if (box == nullptr || box == lastBox) return false;
            lastBox = box;
            texts.push_back(StaticTexts(box));
            EXPECT_EQ(texts.back(), expected);
            EXPECT_EQ(GetWindow(box, GW_OWNER), dlg.hwnd()) << "owned by the main dialog";
            // The boxes appear during initialisation: they are owned by the dialog window, but
            // come before it is shown.
            EXPECT_FALSE(IsWindowVisible(dlg.hwnd())) << "shown before the dialog itself";
            // One OK button and the exclamation icon.
            int buttons = 0;
            for (HWND c : Children(box)) {
                if (ClassOf(c) == L"Button") {
                    ++buttons;
                    EXPECT_EQ(GetDlgCtrlID(c), IDOK);
                }
                if (ClassOf(c) == L"Static" && (GetWindowLongW(c, GWL_STYLE) & SS_ICON)) {
                    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(c, STM_GETICON, 0, 0)),
                              LoadIconW(nullptr, IDI_EXCLAMATION));
                }
            }
            EXPECT_EQ(buttons, 1);
            // Posting IDOK's command closes the box the same way its OK button would.
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return true;
        };
    };
    // The order is fixed: the adapter box comes first, then the controller's refusal.
    script.Then("first box", answerBox(L"No support Vantoro adapter"))
        .Then("first box gone", [&] { return !IsWindow(lastBox); })
        .Then("second box", answerBox(L"No support"))
        .Then("main dialog shown", MainDialogShown(dlg, h))
        .Then("all controls still there",
              [&] {
                  for (int id : {1, 2, 1000, 1001, 1002, 1003}) {
                      EXPECT_TRUE(IsWindowVisible(Item(dlg.hwnd(), id))) << id;
                      EXPECT_TRUE(IsWindowEnabled(Item(dlg.hwnd(), id))) << id;
                  }
                  // FindDialog searches by caption, so this confirms that no further box with the
                  // application's name is open.
                  EXPECT_EQ(FindDialog(appName), nullptr) << "no third box";
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
    EXPECT_EQ(texts.size(), 2u);
    // The controller is still initialised once, even without an adapter.
    ASSERT_EQ(h.controller.initCalls.size(), 1u);
    EXPECT_EQ(h.controller.initCalls[0], MacAddress{}) << "six zero bytes without an adapter";
}

// ---------------------------------------------------------------------------------------
// Power buttons and ending

struct PowerCase {
    const char* name;
    int control;
    bool byCommand;  // the hidden Hibernate cannot be clicked: its command is sent
    // Value the command callback must receive, recorded in Harness::targets.
    int target;
};

class Win32PowerButton : public testing::TestWithParam<PowerCase> {};

TEST_P(Win32PowerButton, RunsTheCommandAndKeepsTheDialogAsItWas) {
    const PowerCase& c = GetParam();
    Harness h;
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    script.Then("main dialog shown", MainDialogShown(dlg, h))
        .Then("user input",
              [&] {
                  // Input entered before the press, to show that the command leaves the fields
                  // untouched.
                  SetWindowTextW(Item(dlg.hwnd(), IDC_ID), L"pc-42");
                  SendMessageW(Item(dlg.hwnd(), IDC_ACK_PATTERN), BM_SETCHECK, BST_CHECKED, 0);
                  return true;
              })
        .Then("press",
              [&] {
                  HWND button = Item(dlg.hwnd(), c.control);
                  if (c.byCommand) {
                      // lParam carries the button handle, as a real BN_CLICKED notification does.
                      PostMessageW(dlg.hwnd(), WM_COMMAND, MAKEWPARAM(c.control, BN_CLICKED),
                                   reinterpret_cast<LPARAM>(button));
                  } else {
                      PostMessageW(button, BM_CLICK, 0, 0);
                  }
                  return true;
              })
        .Then("command ran", [&] { return !h.targets.empty(); })
        .Pause("the dialog stays", 5)
        .Then("unchanged",
              [&] {
                  // Checked after the pause, so a later reset or close of the dialog would be
                  // caught.
                  EXPECT_TRUE(IsWindowVisible(dlg.hwnd()));
                  EXPECT_EQ(WindowText(Item(dlg.hwnd(), IDC_SERVER)), L"wol.test.example");
                  EXPECT_EQ(WindowText(Item(dlg.hwnd(), IDC_ID)), L"pc-42");
                  EXPECT_EQ(SendMessageW(Item(dlg.hwnd(), IDC_ACK_PATTERN), BM_GETCHECK, 0, 0),
                            BST_CHECKED);
                  EXPECT_FALSE(IsWindowVisible(Item(dlg.hwnd(), IDC_HIBERNATE)));
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
    // Exactly one command per press; a second call would show up here.
    EXPECT_EQ(h.targets, std::vector<int>{c.target});
    EXPECT_TRUE(h.dialogOpenDuringCommand);
}

// SleepCommand sends Sleep's command directly, to match the click path of the first case; the name
// callback turns each case's name into the test suffix, so every name must stay a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Buttons, Win32PowerButton,
                         testing::Values(PowerCase{"Sleep", IDOK_SLEEP, false, 3},
                                         PowerCase{"Shutdown", IDC_SHUTDOWN, false, 5},
                                         PowerCase{"Hibernate", IDC_HIBERNATE, true, 4},
                                         PowerCase{"SleepCommand", IDOK_SLEEP, true, 3}),
                         [](const testing::TestParamInfo<PowerCase>& p) { return p.param.name; });

struct EndingCase {
    const char* name;
    // Action run on the dialog window to end it.
    std::function<void(HWND)> end;
};

class Win32Ending : public testing::TestWithParam<EndingCase> {};

TEST_P(Win32Ending, EndsWithCode2AndNoPowerCommand) {
    Harness h;
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    script.Then("main dialog shown", MainDialogShown(dlg, h)).Then("end", [&] {
        // No wait after ending: once the dialog closes, DoModal returns and the remaining checks
        // run on the results.
        GetParam().end(dlg.hwnd());
        return true;
    });
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
    EXPECT_TRUE(h.targets.empty());
    EXPECT_EQ(dlg.hwnd(), nullptr) << "the window is gone when the run returns";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Win32Ending,
    testing::Values(
        EndingCase{"ExitButton",
                   [](HWND d) { PostMessageW(GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0); }},
        EndingCase{"EscapeKey",
                   [](HWND d) {
                       // Through the modal loop's IsDialogMessage, as a key press arrives.
                       HWND focus = GetFocus();
                       // Falls back to the dialog when nothing has focus; lParam holds repeat
                       // count 1 in the low word and scan code 1, which is Escape's, in bits
                       // 16..23.
                       PostMessageW(focus != nullptr ? focus : d, WM_KEYDOWN, VK_ESCAPE,
                                    0x00010001);
                   }},
        EndingCase{"CloseBox", [](HWND d) { PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        EndingCase{
            "CancelCommand",
            [](HWND d) { PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }}),
    [](const testing::TestParamInfo<EndingCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// System menu and About box

TEST(Win32MainDialog, SystemMenuEndsWithSeparatorAndAboutItem) {
    Harness h;
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    script.Then("main dialog shown", MainDialogShown(dlg, h))
        .Then("menu",
              [&] {
                  HMENU menu = GetSystemMenu(dlg.hwnd(), FALSE);
                  EXPECT_NE(menu, nullptr);
                  const int count = GetMenuItemCount(menu);
                  EXPECT_GE(count, 3);
                  // Guards the count - 2 index below; with fewer items, the failed EXPECT_GE has
                  // already reported the problem.
                  if (count < 2) return true;
                  MENUITEMINFOW separator{};
                  separator.cbSize = sizeof(separator);
                  separator.fMask = MIIM_FTYPE | MIIM_ID;
                  // TRUE makes the index a position rather than a command id.
                  GetMenuItemInfoW(menu, static_cast<UINT>(count - 2), TRUE, &separator);
                  EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
                  wchar_t text[128] = {};
                  MENUITEMINFOW about{};
                  about.cbSize = sizeof(about);
                  about.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
                  about.dwTypeData = text;
                  // One less than the buffer, so the terminator fits.
                  about.cch = 127;
                  GetMenuItemInfoW(menu, static_cast<UINT>(count - 1), TRUE, &about);
                  EXPECT_EQ(about.wID, IDM_SHOW_ABOUT);
                  EXPECT_EQ(std::wstring(text), kAboutMenuText);
                  EXPECT_FALSE(about.fType & MFT_SEPARATOR);
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
}

struct AboutCase {
    const char* name;
    // wParam of WM_SYSCOMMAND. 16, 17 and 31 differ only in the low four bits, which the system
    // reserves, while 32 & 0xFFF0 stays 32, so 32 gets its own test.
    unsigned command;
    bool closeWithEscape;
};

class Win32AboutBox : public testing::TestWithParam<AboutCase> {};

TEST_P(Win32AboutBox, OpensOverTheDialogAndClosesAgain) {
    const AboutCase& c = GetParam();
    Harness h;
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    HWND aboutSeen = nullptr;
    script.Then("main dialog shown", MainDialogShown(dlg, h))
        .Then("choose About",
              [&] {
                  // Posted as a system command, the way a choice from the system menu arrives.
                  PostMessageW(dlg.hwnd(), WM_SYSCOMMAND, c.command, 0);
                  return true;
              })
        .Then("About shown",
              [&] {
                  // Waits until a window with the About caption exists.
                  aboutSeen = FindDialog(kAboutCaption);
                  return aboutSeen != nullptr;
              })
        .Pause("let it paint", 5)
        .Then("About contents",
              [&] {
                  EXPECT_EQ(GetWindow(aboutSeen, GW_OWNER), dlg.hwnd());
                  // A modal About box disables its owner until it closes.
                  EXPECT_FALSE(IsWindowEnabled(dlg.hwnd())) << "modal over the main dialog";
                  HWND ok = GetDlgItem(aboutSeen, IDOK);
                  EXPECT_EQ(WindowText(ok), kOkText);
                  EXPECT_NE(StaticTexts(aboutSeen).find(L"VantoroSample, 1.0 \u7248"),
                            std::wstring::npos);
                  bool iconShown = false;
                  for (HWND child : Children(aboutSeen)) {
                      // Any static that shows an icon counts, since the icon control has no id of
                      // its own.
                      if (ClassOf(child) == L"Static" &&
                          SendMessageW(child, STM_GETICON, 0, 0) != 0) {
                          iconShown = true;
                      }
                  }
                  EXPECT_TRUE(iconShown);
                  // Centred over the main dialog.
                  RECT main{}, about{};
                  GetWindowRect(dlg.hwnd(), &main);
                  GetWindowRect(aboutSeen, &about);
                  EXPECT_NEAR((about.left + about.right) / 2, (main.left + main.right) / 2, 1);
                  EXPECT_NEAR((about.top + about.bottom) / 2, (main.top + main.bottom) / 2, 1);
                  // Only one of the cases saves a screenshot, so the file is written once per run.
                  if (c.command == IDM_SHOW_ABOUT) {
                      EXPECT_TRUE(test::SaveScreenshot(aboutSeen, ScreenshotPath(L"win32-about")));
                  }
                  return true;
              })
        .Then("close About",
              [&] {
                  if (c.closeWithEscape) {
                      // Escape is posted to the OK button, a child of the About box, so it arrives
                      // as a key press inside that box.
                      PostMessageW(GetDlgItem(aboutSeen, IDOK), WM_KEYDOWN, VK_ESCAPE, 0x00010001);
                  } else {
                      PostMessageW(GetDlgItem(aboutSeen, IDOK), BM_CLICK, 0, 0);
                  }
                  return true;
              })
        .Then("About gone", [&] { return FindDialog(kAboutCaption) == nullptr; })
        .Then("main dialog back",
              [&] {
                  // The owner must be visible and re-enabled once the About box is gone.
                  EXPECT_TRUE(IsWindowVisible(dlg.hwnd()));
                  EXPECT_TRUE(IsWindowEnabled(dlg.hwnd()));
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL) << "the About box never ends the main dialog";
    EXPECT_TRUE(script.Finished()) << script.Failure();
    // The About window has been destroyed, not just hidden.
    EXPECT_FALSE(IsWindow(aboutSeen));
    EXPECT_TRUE(h.targets.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, Win32AboutBox,
                         testing::Values(AboutCase{"Id16ClosedWithOk", 16, false},
                                         AboutCase{"Id17ClosedWithEscape", 17, true},
                                         AboutCase{"Id31ClosedWithOk", 31, false}),
                         [](const testing::TestParamInfo<AboutCase>& p) { return p.param.name; });

TEST(Win32MainDialog, SystemCommand32IsNotAbout) {
    Harness h;
    CVantoroSampleDlg dlg(h.Services());
    GuiScript script;
    script.Then("main dialog shown", MainDialogShown(dlg, h))
        .Then("command 32",
              [&] {
                  // 32 differs from the About commands above the low four bits, so it must not
                  // open the box.
                  PostMessageW(dlg.hwnd(), WM_SYSCOMMAND, 32, 0);
                  return true;
              })
        .Pause("nothing opens", 10)
        .Then("no About",
              [&] {
                  // Checked only after a pause, since an About box would appear asynchronously.
                  EXPECT_EQ(FindDialog(kAboutCaption), nullptr);
                  EXPECT_TRUE(IsWindowVisible(dlg.hwnd()));
                  return true;
              })
        .Then("exit", Click(dlg, IDCANCEL_EXIT));
    script.Start();
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(script.Finished()) << script.Failure();
}

// ---------------------------------------------------------------------------------------
// The Win32 user prompts

struct QuestionCase {
    const char* name;
    int answer;
    bool expected;
};

class Win32Question : public testing::TestWithParam<QuestionCase> {};

TEST_P(Win32Question, PlainOkCancelBoxWithoutOwnerOrIcon) {
    const QuestionCase& c = GetParam();
    // No owner window, so the box must be unowned.
    win32::AppPrompts prompts(nullptr);
    // Spelled exactly as AskOkCancel is called below.
    const std::wstring caption = L"Warrning";
    bool seen = false;
    GuiScript script;
    script.Then("question", [&] {
        HWND box = FindDialog(caption);
        if (box == nullptr) return false;
        seen = true;
        EXPECT_EQ(StaticTexts(box), L"ID Exist. Press OK to continue");
        EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
        std::vector<int> buttons;
        for (HWND child : Children(box)) {
            if (ClassOf(child) == L"Button") buttons.push_back(GetDlgCtrlID(child));
            if (ClassOf(child) == L"Static" && SendMessageW(child, STM_GETICON, 0, 0) != 0) {
                ADD_FAILURE() << "no icon expected";
            }
        }
        // Sorted because the order of the child windows is not what is being tested.
        std::sort(buttons.begin(), buttons.end());
        EXPECT_EQ(buttons, (std::vector<int>{IDOK, IDCANCEL}));
        // The button clicked decides AskOkCancel's result: IDOK gives true and IDCANCEL gives
        // false.
        PostMessageW(GetDlgItem(box, c.answer), BM_CLICK, 0, 0);
        return true;
    });
    script.Start();
    // AskOkCancel does not return until the box is answered, so the script must already be
    // started.
    EXPECT_EQ(prompts.AskOkCancel(u"ID Exist. Press OK to continue", u"Warrning"), c.expected);
    EXPECT_TRUE(script.Finished()) << script.Failure();
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Answers, Win32Question,
                         testing::Values(QuestionCase{"Ok", IDOK, true},
                                         QuestionCase{"Cancel", IDCANCEL, false}),
                         [](const testing::TestParamInfo<QuestionCase>& p) {
                             return p.param.name;
                         });

TEST(Win32Prompts, ShowMessageIsTheApplicationsBox) {
    win32::AppPrompts prompts(nullptr);
    const std::wstring appName = win32::ApplicationName();
    GuiScript script;
    script.Then("message", [&] {
        // The message box is found by the application name as its caption, as the start-up boxes
        // are.
        HWND box = FindDialog(appName);
        if (box == nullptr) return false;
        EXPECT_EQ(StaticTexts(box), L"Connect internet fail");
        int buttons = 0;
        bool exclamation = false;
        for (HWND child : Children(box)) {
            if (ClassOf(child) == L"Button") ++buttons;
            if (ClassOf(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_ICON)) {
                // The exclamation icon is recognised by comparing with the shared system icon
                // handle.
                exclamation = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) ==
                              LoadIconW(nullptr, IDI_EXCLAMATION);
            }
        }
        EXPECT_EQ(buttons, 1);
        EXPECT_TRUE(exclamation);
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return true;
    });
    script.Start();
    // Blocks until the script posts IDOK to the box.
    prompts.ShowMessage(u"Connect internet fail");
    EXPECT_TRUE(script.Finished()) << script.Failure();
}

}  // namespace
}  // namespace vantoro
