/*
 * DoModal hands the object's pointer to the dialog manager. StaticProc stores it in the window at
 * WM_INITDIALOG and routes each later message through Proc, which tries the subclass's table
 * before the default OK and Cancel clicks. hwnd() is set only from WM_INITDIALOG until
 * WM_NCDESTROY, where OnWindowGone lets subclasses detach their controls.
 */
#include "ui/win32/dialog.h"

namespace vantoro::win32 {

Dialog::Dialog(int templateId, HWND parent) : templateId_(templateId), parent_(parent) {}

INT_PTR Dialog::DoModal(HWND owner) {
    HWND effectiveOwner = parent_ != nullptr ? parent_ : owner;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), effectiveOwner,
                           &Dialog::StaticProc, reinterpret_cast<LPARAM>(this));
}

void Dialog::EndDialog(INT_PTR code) {
    if (hwnd_ != nullptr) ::EndDialog(hwnd_, code);
}

void Dialog::DoDataExchange(bool /*saving*/) {}

BOOL Dialog::OnInitDialog() {
    DoDataExchange(false);
    return TRUE;
}

void Dialog::OnOK() {
    DoDataExchange(true);
    EndDialog(IDOK);
}

void Dialog::OnCancel() {
    EndDialog(IDCANCEL);
}

std::optional<INT_PTR> Dialog::DispatchMessageTable(UINT, WPARAM, LPARAM) {
    return std::nullopt;
}

INT_PTR CALLBACK Dialog::StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Dialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lParam);
        // Stored in the window so every later message finds its object.
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->hwnd_ = hwnd;
    } else {
        self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Messages before WM_INITDIALOG (WM_SETFONT) have no object yet.
    if (self == nullptr) return FALSE;
    const INT_PTR result = self->Proc(message, wParam, lParam);
    // Proc sees WM_NCDESTROY first; then the stored pointer and hwnd() are cleared, so nothing
    // reaches the object through this window again.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->OnWindowGone();
        self->hwnd_ = nullptr;
    }
    return result;
}

INT_PTR Dialog::Proc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // Both templates sit at 0, 0; the dialog is placed before it is first shown.
        CentreOnOwnerOrWorkArea();
        return OnInitDialog();
    }
    if (std::optional<INT_PTR> handled = DispatchMessageTable(message, wParam, lParam)) {
        return *handled;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case IDOK:
                OnOK();
                return TRUE;
            case IDCANCEL:
                OnCancel();
                return TRUE;
            default:
                break;
        }
    }
    return FALSE;
}

void Dialog::CentreOnOwnerOrWorkArea() {
    RECT area{};
    HWND owner = GetWindow(hwnd_, GW_OWNER);
    // A missing, hidden or minimised owner gives no useful rectangle, so the work area is the
    // reference instead.
    if (owner == nullptr || !IsWindowVisible(owner) || IsIconic(owner)) {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    } else {
        GetWindowRect(owner, &area);
    }
    RECT self{};
    GetWindowRect(hwnd_, &self);
    const int width = self.right - self.left;
    const int height = self.bottom - self.top;
    // Example: an owner at left 100 and 800 wide, with a dialog 300 wide, gives x = 100 + (800 -
    // 300) / 2 = 350.
    int x = area.left + ((area.right - area.left) - width) / 2;
    int y = area.top + ((area.bottom - area.top) - height) / 2;
    // Over an owner near the screen's edge, stay inside the work area.
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Right and bottom are clamped before left and top, so a dialog larger than the work area
    // keeps its top-left corner visible.
    if (x + width > work.right) x = work.right - width;
    if (y + height > work.bottom) y = work.bottom - height;
    if (x < work.left) x = work.left;
    if (y < work.top) y = work.top;
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// IsWindow also skips a handle whose window is already gone.
ControlWrapper::~ControlWrapper() {
    if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

}  // namespace vantoro::win32
