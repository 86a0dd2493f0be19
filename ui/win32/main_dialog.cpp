/*
 * The logic object decides, and it calls back through the view methods at the end of the file. A
 * button click runs the logic's command inside a BusyRun owned by RunCommand. While m_busy is set,
 * commands and closing are answered as handled, and RunBlocking hands each blocking step to that
 * run. A system command reaches the dialog manager's default only when the logic calls
 * DefaultSystemCommand.
 */
#include "ui/win32/main_dialog.h"

#include <string>
#include <utility>

#include "ui/win32/about_dialog.h"
#include "ui/win32/busy_run.h"
#include "ui/win32/prompts.h"

namespace vantoro::win32 {
namespace {

// During a run the dialog answers "busy" (handled, nothing done) to whatever would act on it:
// a command (a button, Escape's IDCANCEL), closing, the system menu's commands and the
// caption's right-click menu. Sent messages reach it inside any wait, and a message box's
// loop dispatches posted ones; moving the window stays the window manager's.
bool IsRefusedWhileBusy(UINT message, WPARAM wParam) {
    // The low four bits of a system command are masked off, so every variant of SC_MOVE still
    // moves the window; SC_CLOSE or the About item's id is refused.
    switch (message) {
        case WM_COMMAND:
        case WM_CLOSE:
        case WM_CONTEXTMENU:
            return true;
        case WM_SYSCOMMAND:
            return (wParam & 0xFFF0u) != SC_MOVE;
        default:
            return false;
    }
}

}  // namespace

// Rows are tried in order and the first match wins; button rows match only BN_CLICKED from their
// own id.
const std::array<MessageEntry<CVantoroSampleDlg>, 6> CVantoroSampleDlg::kMessageMap{{
    {WM_SYSCOMMAND, kAny, kAny, &CVantoroSampleDlg::OnSysCommand},
    {WM_PAINT, kAny, kAny, &CVantoroSampleDlg::OnPaint},
    {WM_QUERYDRAGICON, kAny, kAny, &CVantoroSampleDlg::OnQueryDragIcon},
    {WM_COMMAND, IDOK_SLEEP, BN_CLICKED, &CVantoroSampleDlg::OnSleep},
    {WM_COMMAND, IDC_SHUTDOWN, BN_CLICKED, &CVantoroSampleDlg::OnShutdown},
    {WM_COMMAND, IDC_HIBERNATE, BN_CLICKED, &CVantoroSampleDlg::OnHibernate},
}};

CVantoroSampleDlg::CVantoroSampleDlg(DialogServices services, HWND parent)
    : Dialog(IDD_MAIN, parent),
      m_logic(*this, std::move(services)),
      m_appIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP))) {}

CVantoroSampleDlg::~CVantoroSampleDlg() = default;

void CVantoroSampleDlg::DoDataExchange(bool saving) {
    Dialog::DoDataExchange(saving);
    // Bound once; no text passes in either direction.
    if (!bound_ && hwnd() != nullptr) {
        m_serverEdit.Attach(GetDlgItem(hwnd(), IDC_SERVER));
        m_idEdit.Attach(GetDlgItem(hwnd(), IDC_ID));
        bound_ = true;
    }
}

BOOL CVantoroSampleDlg::OnInitDialog() {
    Dialog::OnInitDialog();
    // The base runs the data exchange first, so the edits are attached before the logic runs.
    return m_logic.OnInitDialog() ? TRUE : FALSE;
}

std::optional<INT_PTR> CVantoroSampleDlg::DispatchMessageTable(UINT message, WPARAM wParam,
                                                               LPARAM lParam) {
    // Refused messages return TRUE as handled, so the dialog manager's default never sees them
    // either: no close and no IDCANCEL end.
    if (m_busy != nullptr && IsRefusedWhileBusy(message, wParam)) return TRUE;
    return DispatchTable<CVantoroSampleDlg>(*this, kMessageMap, message, wParam, lParam);
}

void CVantoroSampleDlg::OnWindowGone() {
    m_serverEdit.Detach();
    m_idEdit.Detach();
}

INT_PTR CVantoroSampleDlg::OnSysCommand(WPARAM wParam, LPARAM lParam) {
    // Cleared before each call, so only a DefaultSystemCommand made during this very call hands
    // the command to the default.
    systemDefault_ = false;
    m_logic.OnSysCommand(static_cast<unsigned>(wParam), static_cast<std::intptr_t>(lParam));
    // FALSE lets the dialog manager run the system's default (move, close → IDCANCEL, ...).
    return systemDefault_ ? FALSE : TRUE;
}

INT_PTR CVantoroSampleDlg::OnPaint(WPARAM, LPARAM) {
    // Only a minimised dialog draws its icon itself, placed by IconPositionFor from the client and
    // icon sizes.
    if (!IsIconic(hwnd())) return FALSE;  // the dialog's default painting
    PaintContext dc(hwnd());
    SendMessageW(hwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.hdc()), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    RECT rect{};
    GetClientRect(hwnd(), &rect);
    const IconPosition at = MainDialogLogic::IconPositionFor(
        rect.right - rect.left, rect.bottom - rect.top, iconWidth, iconHeight);
    DrawIcon(dc.hdc(), at.x, at.y, m_appIcon);
    return TRUE;
}

INT_PTR CVantoroSampleDlg::OnQueryDragIcon(WPARAM, LPARAM) {
    return reinterpret_cast<INT_PTR>(m_appIcon);
}

INT_PTR CVantoroSampleDlg::OnSleep(WPARAM, LPARAM) {
    RunCommand(IDOK_SLEEP);
    return TRUE;
}

INT_PTR CVantoroSampleDlg::OnShutdown(WPARAM, LPARAM) {
    RunCommand(IDC_SHUTDOWN);
    return TRUE;
}

INT_PTR CVantoroSampleDlg::OnHibernate(WPARAM, LPARAM) {
    RunCommand(IDC_HIBERNATE);
    return TRUE;
}

void CVantoroSampleDlg::RunCommand(int id) {
    // A click sent by another thread is delivered even during the run's waits.
    if (m_busy != nullptr) return;
    BusyRun busy;
    // Cleared before busy is destroyed, whose destructor then drops the run's queued input and
    // restores the cursor.
    m_busy = &busy;
    m_logic.OnCommand(id);
    m_busy = nullptr;
}

void CVantoroSampleDlg::RunBlocking(const std::function<void()>& step) {
    if (m_busy != nullptr) {
        m_busy->Step(step);
    } else {
        step();
    }
}

std::u16string CVantoroSampleDlg::LoadString(int id) {
    return LoadResourceString(id);
}

bool CVantoroSampleDlg::AppendAboutMenuItem(std::u16string_view text, unsigned commandId) {
    HMENU menu = GetSystemMenu(hwnd(), FALSE);
    if (menu == nullptr) return false;
    const std::wstring item = ToWide(text);
    // Appends a separator, then the item; false only when the window has no system menu.
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, commandId, item.c_str());
    return true;
}

void CVantoroSampleDlg::SetIcons() {
    SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_appIcon));
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_appIcon));
}

void CVantoroSampleDlg::SetControlText(int id, std::u16string_view text) {
    HWND control = nullptr;
    if (id == IDC_SERVER) {
        control = m_serverEdit.hwnd();
    } else if (id == IDC_ID) {
        control = m_idEdit.hwnd();
    } else {
        // The two edits use their bound handles; any other id is looked up in the dialog each
        // time.
        control = GetDlgItem(hwnd(), id);
    }
    const std::wstring wide = ToWide(text);
    SetWindowTextW(control, wide.c_str());
}

void CVantoroSampleDlg::DisableControl(int id) {
    EnableWindow(GetDlgItem(hwnd(), id), FALSE);
}

void CVantoroSampleDlg::ShowMessage(std::u16string_view text) {
    ShowAppMessage(hwnd(), text);
}

void CVantoroSampleDlg::RunAboutBox() {
    CAboutDlg dlgAbout;
    dlgAbout.DoModal(hwnd());
}

void CVantoroSampleDlg::DefaultSystemCommand(unsigned, std::intptr_t) {
    // Only records the request; OnSysCommand turns it into FALSE so the dialog manager runs the
    // default.
    systemDefault_ = true;
}

}  // namespace vantoro::win32
