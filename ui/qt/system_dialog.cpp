/*
 * Builds the main dialog over the real services, including a power command that arms and suspends
 * through the dialog's inputs, prompts and blocking runner.
 */
#include "ui/qt/system_dialog.h"

#include <QPointer>
#include <functional>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "arming/stepped_parts.h"

namespace vantoro {

std::unique_ptr<CVantoroSampleDlg> MakeSystemDialog(Controller& controller, QWidget* parent) {
    // The power command works on its dialog, which exists only once its services do.
    auto self = std::make_shared<QPointer<CVantoroSampleDlg>>();
    auto dialog = std::make_unique<CVantoroSampleDlg>(
        DialogServices{[] { return FindWakeAdapter(); }, controller, SelectedAdapter,
                       [self, &controller](int target) {
                           CVantoroSampleDlg* dlg = *self;
                           if (dlg == nullptr) return;
                           ArmAndSuspendWithSystemParts(target, dlg->Inputs(), dlg->Prompts(),
                                                        controller,
                                                        [dlg](const std::function<void()>& step) {
                                                            dlg->RunBlocking(step);
                                                        });
                       },
                       DefaultServerHostName()},
        parent);
    *self = dialog.get();
    return dialog;
}

}  // namespace vantoro
