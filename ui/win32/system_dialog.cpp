/*
 * Wires the main dialog to the controller library, adapter discovery and the arm-and-suspend power
 * command, then runs it modally. The power command needs the dialog's window, so it reaches the
 * dialog through `self`, which is set only after construction; the command must therefore not run
 * before DoModal. `controller` is declared before the dialog, so it outlives the dialog that holds
 * a reference to it.
 */
#include "ui/win32/system_dialog.h"

#include <functional>
#include <memory>
#include <string>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "arming/records.h"
#include "arming/stepped_parts.h"
#include "registration/registration.h"
#include "ui/win32/main_dialog.h"
#include "ui/win32/prompts.h"

namespace vantoro::win32 {
namespace {

// Reads the three inputs straight from the dialog's controls each time they are asked for.
class DialogControls final : public DialogInputs {
  public:
    explicit DialogControls(HWND dialog) : dialog_(dialog) {}
    std::u16string ServerText() override { return TextOf(IDC_SERVER); }
    std::u16string IdText() override { return TextOf(IDC_ID); }
    bool AckPatternChecked() override {
        return SendDlgItemMessageW(dialog_, IDC_ACK_PATTERN, BM_GETCHECK, 0, 0) != 0;
    }

  private:
    std::u16string TextOf(int id) {
        HWND control = GetDlgItem(dialog_, id);
        const int length = GetWindowTextLengthW(control);
        // The extra element is room for the terminator GetWindowTextW writes; the string is then
        // cut to the count actually copied, which may be shorter than the reported length, or to
        // empty when nothing was copied.
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        const int copied = GetWindowTextW(control, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
        return FromWide(text);
    }

    HWND dialog_;
};

}  // namespace

INT_PTR RunSystemDialog(HWND parent) {
    // A missing library leaves a controller that refuses every call, as the logic expects.
    const std::unique_ptr<Controller> controller = LoadController();
    CVantoroSampleDlg* self = nullptr;  // the dialog below, once it exists
    CVantoroSampleDlg dlg(
        DialogServices{
            [] { return FindWakeAdapter(); },
            *controller,
            SelectedAdapter,
            [&self, &controller](int target) {
                // Both wrappers are built afresh for each command, so the inputs are read at the
                // moment the command runs.
                DialogControls inputs(self->hwnd());
                AppPrompts prompts(self->hwnd());
                ArmAndSuspendWithSystemParts(
                    target, inputs, prompts, *controller,
                    [&self](const std::function<void()>& step) { self->RunBlocking(step); });
            },
            DefaultServerHostName(),
        },
        parent);
    self = &dlg;
    return dlg.DoModal();
}

}  // namespace vantoro::win32
