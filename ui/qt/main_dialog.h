// The main dialog on Qt: the template's controls, and the effects the dialog logic asks of
// its toolkit.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>

#include "ui/main_dialog_logic.h"
#include "ui/qt/held_keys.h"
#include "ui/qt/prompts.h"

namespace vantoro {

class DialogInputs;

class CVantoroSampleDlg : public QDialog, private DialogView {
    Q_OBJECT

  public:
    // The dialog over the given services: the system's own parts (ui/qt/system_dialog.h)
    // or, in tests, fakes.
    explicit CVantoroSampleDlg(DialogServices services, QWidget* parent = nullptr);
    ~CVantoroSampleDlg() override;

    // What a power command reads from the dialog and asks of its user.
    DialogInputs& Inputs() { return *m_inputs; }
    UserPrompts& Prompts() { return m_prompts; }

    // One blocking step of a power command: during a run it goes to a worker thread while
    // the dialog keeps painting; outside a run it runs in place.
    void RunBlocking(const std::function<void()>& step);

    // Initialisation runs once, just before the dialog is first shown.
    void setVisible(bool visible) override;
    // Exit, Escape and the close box end the dialog with 2.
    void reject() override;
    // Nothing ends the dialog while a power command runs: it answers "busy".
    void done(int result) override;

  protected:
    // Linux has no system menu an application can extend: the About item lives here.
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::u16string LoadString(int id) override;
    bool AppendAboutMenuItem(std::u16string_view text, unsigned commandId) override;
    void SetIcons() override;
    void SetControlText(int id, std::u16string_view text) override;
    void DisableControl(int id) override;
    void ShowMessage(std::u16string_view text) override;
    void RunAboutBox() override;
    void DefaultSystemCommand(unsigned id, std::intptr_t param) override;

    QWidget* Control(int id);
    // A button's power command, as one run: wait cursor, no input until it has ended.
    void RunCommand(int id);

    const SelectedAdapterRecord& m_adapter;
    QtPrompts m_prompts;
    // The controls in the template's order, which is also the tab order.
    QPushButton m_sleepButton;
    QPushButton m_exitButton;
    QLabel m_serverLabel;
    QLabel m_idLabel;
    QLineEdit m_serverEdit;
    QLineEdit m_idEdit;
    QCheckBox m_ackPattern;
    QPushButton m_shutdownButton;
    QPushButton m_hibernateButton;
    std::unique_ptr<DialogInputs> m_inputs;  // reads the three controls above
    MainDialogLogic m_logic;
    std::u16string m_aboutMenuText;
    unsigned m_aboutCommand = 0;
    bool m_initialised = false;
    class BusyRun* m_busy = nullptr;  // the run under way, if any
    HeldKeyGuard m_heldKeys{*this};
};

}  // namespace vantoro
