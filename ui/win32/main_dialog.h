// The main dialog on Win32: template 102, driven by the shared dialog logic.
#pragma once

#include <functional>

#include <windows.h>

#include <array>
#include <memory>
#include <optional>

#include "controller/controller.h"
#include "ui/main_dialog_logic.h"
#include "ui/win32/dialog.h"

namespace vantoro::win32 {

class CVantoroSampleDlg final : public Dialog, private DialogView {
  public:
    // With the system's own parts: discovery, the vendor library, the power command.
    explicit CVantoroSampleDlg(HWND parent = nullptr);
    // With the given parts (tests).
    CVantoroSampleDlg(DialogServices services, HWND parent = nullptr);
    ~CVantoroSampleDlg() override;

    // The power command for target 3, 4 or 5 over the system's own ports.
    void ArmAndSuspend(int target);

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
    CVantoroSampleDlg(std::unique_ptr<Controller> controller, HWND parent);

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

    // The system's controller when the dialog loaded it itself; null with given parts.
    std::unique_ptr<Controller> m_ownController;
    Controller* m_controller;  // the one the dialog logic uses
    MainDialogLogic m_logic;
    bool systemDefault_ = false;
    bool bound_ = false;
    class BusyRun* m_busy = nullptr;  // the run under way, if any

    // Belongs to the resources: never destroyed.
    HICON m_appIcon;
    ControlWrapper m_serverEdit;
    ControlWrapper m_idEdit;
};

}  // namespace vantoro::win32
