// The main dialog's behaviour, written once; Qt and Win32 each give it the effects it
// needs through DialogView.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "adapter/adapter.h"
#include "controller/controller.h"
#include "ui/resource.h"

namespace vantoro {

// The system-menu command of the About item.
inline constexpr unsigned IDM_SHOW_ABOUT = 0x0010;

// What every toolkit supplies to the dialog logic.
class DialogView {
  public:
    virtual ~DialogView() = default;
    // Loads a string resource; empty when it is missing.
    virtual std::u16string LoadString(int id) = 0;
    // Appends a separator and an item with `commandId` to the window's system menu (on
    // Linux: wherever the toolkit offers the About item). false when there is no menu.
    virtual bool AppendAboutMenuItem(std::u16string_view text, unsigned commandId) = 0;
    virtual void SetIcons() = 0;  // big and small icon of the window
    virtual void SetControlText(int id, std::u16string_view text) = 0;
    virtual void DisableControl(int id) = 0;
    virtual void ShowMessage(std::u16string_view text) = 0;  // the application's message box
    virtual void RunAboutBox() = 0;                          // modal; returns when closed
    virtual void DefaultSystemCommand(unsigned id, std::intptr_t param) = 0;
};

struct DialogServices {
    std::function<bool()> findWakeAdapter;
    Controller& controller;
    const SelectedAdapterRecord& adapter;
    std::function<void(int target)> armAndSuspend;
    std::u16string defaultServer;
};

// The registration server's host name that initialisation puts into the Server field;
// a build setting (VANTORO_DEFAULT_SERVER).
std::u16string DefaultServerHostName();

struct IconPosition {
    int x = 0;
    int y = 0;
};

class MainDialogLogic {
  public:
    MainDialogLogic(DialogView& view, DialogServices services);

    // Runs once before the dialog is first shown; returns true (focus to the first tab stop).
    bool OnInitDialog();
    void OnSysCommand(unsigned id, std::intptr_t param);
    // The three power buttons: Sleep, Shutdown and Hibernate run the power command for
    // kTargetSleep, kTargetSoftOff and kTargetHibernate. Other ids are not handled (false).
    bool OnCommand(int id);

    // Where the minimised dialog draws its icon.
    static IconPosition IconPositionFor(int clientWidth, int clientHeight, int iconWidth,
                                        int iconHeight);

  private:
    DialogView& view_;
    DialogServices services_;
};

}  // namespace vantoro
