#include "ui/main_dialog_logic.h"

#include <utility>

#include "arming/arm_and_suspend.h"

#ifndef VANTORO_DEFAULT_SERVER
#error "VANTORO_DEFAULT_SERVER comes from the build setting of the same name"
#endif

namespace vantoro {

std::u16string DefaultServerHostName() {
    return u"" VANTORO_DEFAULT_SERVER;
}

MainDialogLogic::MainDialogLogic(DialogView& view, DialogServices services)
    : view_(view), services_(std::move(services)) {}

bool MainDialogLogic::OnInitDialog() {
    // Only the emptiness of the text decides: a missing string adds neither separator nor item.
    const std::u16string aboutMenu = view_.LoadString(IDS_ABOUT_MENU);
    if (!aboutMenu.empty()) {
        view_.AppendAboutMenuItem(aboutMenu, IDM_SHOW_ABOUT);
    }

    view_.SetIcons();
    view_.SetControlText(IDC_SERVER, services_.defaultServer);

    // Each check reports and goes on: the dialog opens whatever the hardware said.
    if (!services_.findWakeAdapter()) {
        view_.ShowMessage(u"No support Vantoro adapter");
    }
    if (services_.controller.InitSp(services_.adapter.macAddress) != 0) {
        view_.ShowMessage(u"No support");
    }
    if ((services_.controller.SupportS5() & 0xFF) == 0) {
        view_.DisableControl(IDC_SHUTDOWN);
    }
    return true;
}

void MainDialogLogic::OnSysCommand(unsigned id, std::intptr_t param) {
    // The low four bits of a system command belong to the system, so 17..31 are ours too.
    if ((id & 0xFFF0u) == IDM_SHOW_ABOUT) {
        view_.RunAboutBox();
        return;
    }
    view_.DefaultSystemCommand(id, param);
}

bool MainDialogLogic::OnCommand(int id) {
    int target = 0;
    switch (id) {
        case IDOK_SLEEP:
            target = kTargetSleep;
            break;
        case IDC_SHUTDOWN:
            target = kTargetSoftOff;
            break;
        case IDC_HIBERNATE:
            target = kTargetHibernate;
            break;
        default:
            return false;
    }
    services_.armAndSuspend(target);
    return true;
}

IconPosition MainDialogLogic::IconPositionFor(int clientWidth, int clientHeight, int iconWidth,
                                              int iconHeight) {
    // Signed division truncates toward zero: width 0 with a 32-pixel icon gives -15.
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

}  // namespace vantoro
