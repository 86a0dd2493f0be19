// The main dialog on Win32: template 102, driven by the shared dialog logic.
#pragma once

#include <functional>

#include <windows.h>

#include <array>
#include <memory>
#include <optional>

#include "controller/controller.h"
#include "ui/main_dialog_logic.h"
#include "ui/win32/busy_run.h"
#include "ui/win32/dialog.h"

namespace vantoro::win32 {

class CVantoroSampleDlg final : public Dialog, private DialogView {
  public:
    // The dialog over the given services: the system's own parts
    // (ui/win32/system_dialog.h) or, in tests, fakes.
    CVantoroSampleDlg(DialogServices services, HWND parent = nullptr);
    ~CVantoroSampleDlg() override;

    // One blocking step of a power command: during a run it goes to a worker thread while
    // the dialog keeps painting; outside a run it runs in place.
    void RunBlocking(const std::function<void()>& step);

  protected:
    void DoDataExchange(bool saving) override;
    BOOL OnInitDialog() override;
    std::optional<INT_PTR> DispatchMessageTable(UINT message, WPARAM wParam,
                                                LPARAM lParam) override;
    void OnWindowGone() override;

  private:
    INT_PTR OnSysCommand(WPARAM wParam, LPARAM lParam);
    INT_PTR OnPaint(WPARAM wParam, LPARAM lParam);
    INT_PTR OnQueryDragIcon(WPARAM wParam, LPARAM lParam);
    INT_PTR OnSleep(WPARAM wParam, LPARAM lParam);
    INT_PTR OnShutdown(WPARAM wParam, LPARAM lParam);
    INT_PTR OnHibernate(WPARAM wParam, LPARAM lParam);
    // A button's power command as one run: wait cursor, no input until it has ended.
    void RunCommand(int id);

    static const std::array<MessageEntry<CVantoroSampleDlg>, 6> kMessageMap;

    // DialogView
    std::u16string LoadString(int id) override;
    bool AppendAboutMenuItem(std::u16string_view text, unsigned commandId) override;
    void SetIcons() override;
    void SetControlText(int id, std::u16string_view text) override;
    void DisableControl(int id) override;
    void ShowMessage(std::u16string_view text) override;
    void RunAboutBox() override;
    void DefaultSystemCommand(unsigned id, std::intptr_t param) override;

    MainDialogLogic m_logic;
    bool systemDefault_ = false;
    bool bound_ = false;
    class BusyRun* m_busy = nullptr;  // the run under way, if any
    HeldKeyFilter m_heldKeys;         // for as long as the dialog exists

    // Belongs to the resources: never destroyed.
    HICON m_appIcon;
    ControlWrapper m_serverEdit;
    ControlWrapper m_idEdit;
};

}  // namespace vantoro::win32
