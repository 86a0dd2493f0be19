#include "ui/qt/main_dialog.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <utility>

#include "arming/arm_and_suspend.h"
#include "ui/qt/about_dialog.h"
#include "ui/qt/app_icon.h"
#include "ui/qt/busy_run.h"
#include "ui/qt/controls.h"
#include "ui/qt/dialog_units.h"

namespace vantoro {
namespace {

// The power command reads the fields only when it needs them, straight from the widgets.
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

// System commands the toolkit's default handling knows.
constexpr unsigned kScMinimize = 0xF020;
constexpr unsigned kScClose = 0xF060;
constexpr unsigned kScRestore = 0xF120;

}  // namespace

CVantoroSampleDlg::CVantoroSampleDlg(DialogServices services, QWidget* parent)
    : QDialog(parent),
      m_adapter(services.adapter),
      m_prompts(this),
      m_sleepButton(this),
      m_exitButton(this),
      m_serverLabel(this),
      m_idLabel(this),
      m_serverEdit(this),
      m_idEdit(this),
      m_ackPattern(this),
      m_shutdownButton(this),
      m_hibernateButton(this),
      m_inputs(std::make_unique<WidgetInputs>(m_serverEdit, m_idEdit, m_ackPattern)),
      m_logic(*this, std::move(services)) {
    // A fixed frame with a caption and a close box, nothing to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont());
    const DialogBaseUnits units = BaseUnitsOf(font());
    ApplyDialogTemplate(*this, kMainTemplate, units);

    PlaceControl(m_sleepButton, ControlNamed(kMainTemplate, "IDOK"), units);
    m_sleepButton.setDefault(true);

    PlaceControl(m_exitButton, ControlNamed(kMainTemplate, "IDCANCEL"), units);

    PlaceControl(m_serverLabel, ControlNamed(kMainTemplate, "IDC_STATIC_SERVER"), units);
    PlaceControl(m_idLabel, ControlNamed(kMainTemplate, "IDC_STATIC_ID"), units);
    for (QLabel* label : {&m_serverLabel, &m_idLabel}) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);
    }

    PlaceControl(m_serverEdit, ControlNamed(kMainTemplate, "IDC_SERVER"), units);
    PlaceControl(m_idEdit, ControlNamed(kMainTemplate, "IDC_ID"), units);

    PlaceControl(m_ackPattern, ControlNamed(kMainTemplate, "IDC_ACK_PATTERN"), units);

    PlaceControl(m_shutdownButton, ControlNamed(kMainTemplate, "IDC_SHUTDOWN"), units);

    // Its place is kept on the right of the upper row; nothing ever shows it.
    PlaceControl(m_hibernateButton, ControlNamed(kMainTemplate, "IDC_HIBERNATE"), units);
    m_hibernateButton.hide();

    setTabOrder(&m_sleepButton, &m_exitButton);
    setTabOrder(&m_exitButton, &m_serverEdit);
    setTabOrder(&m_serverEdit, &m_idEdit);
    setTabOrder(&m_idEdit, &m_ackPattern);
    setTabOrder(&m_ackPattern, &m_shutdownButton);
    setTabOrder(&m_shutdownButton, &m_hibernateButton);

    // The power buttons never end the dialog; Exit is the dialog's own Cancel.
    connect(&m_sleepButton, &QPushButton::clicked, this, [this] { RunCommand(IDOK_SLEEP); });
    connect(&m_shutdownButton, &QPushButton::clicked, this, [this] { RunCommand(IDC_SHUTDOWN); });
    connect(&m_hibernateButton, &QPushButton::clicked, this, [this] { RunCommand(IDC_HIBERNATE); });
    connect(&m_exitButton, &QPushButton::clicked, this, &CVantoroSampleDlg::reject);
}

CVantoroSampleDlg::~CVantoroSampleDlg() = default;

void CVantoroSampleDlg::setVisible(bool visible) {
    if (visible && !m_initialised) {
        m_initialised = true;
        // Centred on the primary display's work area before initialisation, so that its
        // message boxes already appear over the place where the dialog will be.
        if (parentWidget() == nullptr) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                move(area.center() - rect().center());
            }
        }
        if (m_logic.OnInitDialog()) m_sleepButton.setFocus();
    }
    QDialog::setVisible(visible);
}

void CVantoroSampleDlg::RunCommand(int id) {
    if (m_busy != nullptr) return;  // input is dropped during a run; this is the backstop
    // The key that started the run, if still held, and every key pressed during it must be
    // pressed anew to act once the run has ended.
    m_heldKeys.Keys().Reset();
    BusyRun busy(*this, &m_heldKeys.Keys());
    m_busy = &busy;
    m_logic.OnCommand(id);
    m_busy = nullptr;
}

void CVantoroSampleDlg::RunBlocking(const std::function<void()>& step) {
    if (m_busy != nullptr) {
        m_busy->Step(step);
    } else {
        step();
    }
}

void CVantoroSampleDlg::reject() {
    if (m_busy != nullptr) return;
    done(IDCANCEL_EXIT);
}

void CVantoroSampleDlg::done(int result) {
    // The close box's and Escape's way in too; a run's dialog stays until the run has ended.
    if (m_busy != nullptr) return;
    QDialog::done(result);
}

void CVantoroSampleDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (m_aboutCommand == 0) {
        QDialog::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("SystemMenu"));
    QAction* about = menu.addAction(FromU16(m_aboutMenuText));
    about->setObjectName(QStringLiteral("IDM_SHOW_ABOUT"));
    // The About box opens once the menu has closed, as a system command would.
    if (menu.exec(event->globalPos()) == about) m_logic.OnSysCommand(m_aboutCommand, 0);
}

void CVantoroSampleDlg::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const IconPosition at = MainDialogLogic::IconPositionFor(width(), height(), iconSize, iconSize);
    QPainter painter(this);
    painter.drawPixmap(at.x, at.y, AppIconPixmap(iconSize));
}

std::u16string CVantoroSampleDlg::LoadString(int id) {
    return id == IDS_ABOUT_MENU ? std::u16string(kAboutMenuText) : std::u16string{};
}

bool CVantoroSampleDlg::AppendAboutMenuItem(std::u16string_view text, unsigned commandId) {
    m_aboutMenuText = std::u16string(text);
    m_aboutCommand = commandId;
    return true;
}

void CVantoroSampleDlg::SetIcons() {
    setWindowIcon(AppIcon());
}

QWidget* CVantoroSampleDlg::Control(int id) {
    for (QWidget* control :
         std::initializer_list<QWidget*>{&m_sleepButton, &m_exitButton, &m_serverEdit, &m_idEdit,
                                         &m_ackPattern, &m_shutdownButton, &m_hibernateButton}) {
        if (control->property("controlId").toInt() == id) return control;
    }
    return nullptr;
}

void CVantoroSampleDlg::SetControlText(int id, std::u16string_view text) {
    QWidget* control = Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setText(FromU16(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(FromU16(text));
    }
}

void CVantoroSampleDlg::DisableControl(int id) {
    if (QWidget* control = Control(id)) control->setEnabled(false);
}

void CVantoroSampleDlg::ShowMessage(std::u16string_view text) {
    m_prompts.ShowMessage(text);
}

void CVantoroSampleDlg::RunAboutBox() {
    CAboutDlg about(this);
    about.exec();
}

void CVantoroSampleDlg::DefaultSystemCommand(unsigned id, std::intptr_t) {
    switch (id & 0xFFF0u) {
        case kScClose:
            close();
            break;
        case kScMinimize:
            showMinimized();
            break;
        case kScRestore:
            showNormal();
            break;
        default:
            break;
    }
}

}  // namespace vantoro
