// The application's own dialog: kept apart so that tests of the dialog over fakes link
// none of the system's parts.
#include <QCheckBox>
#include <QLineEdit>

#include "arming/arm_and_suspend.h"
#include "arming/stepped_parts.h"
#include "ui/qt/main_dialog.h"

namespace vantoro {
namespace {

// The sequence reads the fields only when it needs them, straight from the widgets.
class WidgetInputs final : public DialogInputs {
  public:
    WidgetInputs(const QLineEdit& server, const QLineEdit& id, const QCheckBox& ack)
        : server_(server), id_(id), ack_(ack) {}
    std::u16string ServerText() override { return server_.text().toStdU16String(); }
    std::u16string IdText() override { return id_.text().toStdU16String(); }
    bool AckPatternChecked() override { return ack_.isChecked(); }

  private:
    const QLineEdit& server_;
    const QLineEdit& id_;
    const QCheckBox& ack_;
};

}  // namespace

CVantoroSampleDlg::CVantoroSampleDlg(Controller& controller, QWidget* parent)
    : CVantoroSampleDlg(
          DialogServices{[] { return FindWakeAdapter(); }, controller, SelectedAdapter,
                         [this](int target) { ArmAndSuspend(target); }, DefaultServerHostName()},
          parent) {}

void CVantoroSampleDlg::ArmAndSuspend(int target) {
    WidgetInputs inputs(m_serverEdit, m_idEdit, m_ackPattern);
    ArmAndSuspendWithSystemParts(target, inputs, m_prompts, m_controller,
                                 [this](const std::function<void()>& step) { RunBlocking(step); });
}

}  // namespace vantoro
