// The main dialog with the system's own parts: discovery, the vendor library and the power
// command. Kept apart so the dialog itself can be driven with other parts.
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
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        const int copied = GetWindowTextW(control, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
        return FromWide(text);
    }

    HWND dialog_;
};

}  // namespace

CVantoroSampleDlg::CVantoroSampleDlg(HWND parent) : CVantoroSampleDlg(LoadController(), parent) {}

CVantoroSampleDlg::CVantoroSampleDlg(std::unique_ptr<Controller> controller, HWND parent)
    : CVantoroSampleDlg(DialogServices{
                            [] { return FindWakeAdapter(); },
                            *controller,
                            SelectedAdapter,
                            [this](int target) { ArmAndSuspend(target); },
                            DefaultServerHostName(),
                        },
                        parent) {
    m_ownController = std::move(controller);
}

void CVantoroSampleDlg::ArmAndSuspend(int target) {
    DialogControls inputs(hwnd());
    AppPrompts prompts(hwnd());
    ArmAndSuspendWithSystemParts(target, inputs, prompts, *m_controller,
                                 [this](const std::function<void()>& step) { RunBlocking(step); });
}

}  // namespace vantoro::win32
