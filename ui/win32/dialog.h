// A small modal-dialog layer over the Win32 dialog manager: a modal run from a template,
// one message table per dialog class, the default OK/Cancel commands and centring.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <span>

namespace vantoro::win32 {

// Matches every control id or notification code in a message table entry.
inline constexpr UINT kAny = 0xFFFFFFFFu;

// One row of a dialog class's message table. For WM_COMMAND, `id` and `code` select the
// control and notification; other messages ignore them. A handler returns what the dialog
// procedure returns: FALSE hands the message on to the dialog manager's default.
template <class D>
struct MessageEntry {
    UINT message;
    UINT id;
    UINT code;
    INT_PTR (D::*handler)(WPARAM, LPARAM);
};

template <class D>
std::optional<INT_PTR> DispatchTable(D& self, std::span<const MessageEntry<D>> table, UINT message,
                                     WPARAM wParam, LPARAM lParam) {
    for (const MessageEntry<D>& entry : table) {
        if (entry.message != message) continue;
        if (message == WM_COMMAND) {
            if (entry.id != kAny && entry.id != LOWORD(wParam)) continue;
            if (entry.code != kAny && entry.code != HIWORD(wParam)) continue;
        }
        return (self.*entry.handler)(wParam, lParam);
    }
    return std::nullopt;
}

class Dialog {
  public:
    Dialog(int templateId, HWND parent);
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Creates the dialog from its template, runs it modally (owner disabled meanwhile) and
    // returns the end code; -1 when the window could not be created. `owner` stands in for
    // a dialog constructed without a parent.
    INT_PTR DoModal(HWND owner = nullptr);

    HWND hwnd() const { return hwnd_; }
    void EndDialog(INT_PTR code);

  protected:
    // Binds controls (loading) or reads them back (saving); the base binds nothing.
    virtual void DoDataExchange(bool saving);
    // Runs the data exchange in the loading direction; TRUE puts focus on the first tab stop.
    virtual BOOL OnInitDialog();
    virtual void OnOK();      // data exchange in the saving direction, then end code 1
    virtual void OnCancel();  // end code 2 (Escape and the close box send it too)
    // The class's message table; nullopt when no row matches.
    virtual std::optional<INT_PTR> DispatchMessageTable(UINT message, WPARAM wParam, LPARAM lParam);
    // The window is being destroyed: forget every control handle.
    virtual void OnWindowGone() {}

  private:
    static INT_PTR CALLBACK StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Proc(UINT message, WPARAM wParam, LPARAM lParam);
    void CentreOnOwnerOrWorkArea();

    int templateId_;
    HWND parent_;
    HWND hwnd_ = nullptr;
};

// A wrapper bound once to a child control; it destroys the control only if it is still
// attached when the wrapper goes (the dialog's own destruction detaches it first).
class ControlWrapper {
  public:
    ControlWrapper() = default;
    ~ControlWrapper();
    ControlWrapper(const ControlWrapper&) = delete;
    ControlWrapper& operator=(const ControlWrapper&) = delete;

    void Attach(HWND control) { hwnd_ = control; }
    void Detach() { hwnd_ = nullptr; }
    HWND hwnd() const { return hwnd_; }

  private:
    HWND hwnd_ = nullptr;
};

// A paint context for one WM_PAINT: BeginPaint on construction, EndPaint on destruction.
class PaintContext {
  public:
    explicit PaintContext(HWND hwnd) : hwnd_(hwnd), hdc_(BeginPaint(hwnd, &paint_)) {}
    ~PaintContext() { EndPaint(hwnd_, &paint_); }
    PaintContext(const PaintContext&) = delete;
    PaintContext& operator=(const PaintContext&) = delete;
    HDC hdc() const { return hdc_; }

  private:
    HWND hwnd_;
    PAINTSTRUCT paint_{};
    HDC hdc_;
};

}  // namespace vantoro::win32
