#include "ui/qt/about_dialog.h"

#include "ui/main_dialog_logic.h"
#include "ui/qt/app_icon.h"
#include "ui/qt/controls.h"
#include "ui/qt/dialog_units.h"

namespace vantoro {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_icon(this), m_version(this), m_copyright(this), m_ok(this) {
    // A fixed frame with a caption and a close box, nothing to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(AppIcon());
    setFont(DialogFont());
    const DialogBaseUnits units = BaseUnitsOf(font());
    ApplyDialogTemplate(*this, kAboutTemplate, units);

    // The icon control takes the icon's own size, as a static icon does.
    const ControlTemplate& icon = ControlNamed(kAboutTemplate, "IDC_STATIC_ICON");
    PlaceControl(m_icon, icon, units);
    m_icon.setPixmap(AppIconPixmap(32));
    m_icon.setGeometry(QRect(MapDialogRect(icon.x, icon.y, 0, 0, units).topLeft(), QSize(32, 32)));

    PlaceControl(m_version, ControlNamed(kAboutTemplate, "IDC_STATIC_VERSION"), units);
    m_version.setTextFormat(Qt::PlainText);  // an ampersand shows as itself
    m_version.setAlignment(Qt::AlignLeft | Qt::AlignTop);

    PlaceControl(m_copyright, ControlNamed(kAboutTemplate, "IDC_STATIC_COPYRIGHT"), units);
    m_copyright.setTextFormat(Qt::PlainText);
    m_copyright.setAlignment(Qt::AlignLeft | Qt::AlignTop);

    PlaceControl(m_ok, ControlNamed(kAboutTemplate, "IDOK"), units);
    m_ok.setDefault(true);
    connect(&m_ok, &QPushButton::clicked, this, &QDialog::accept);
    m_ok.setFocus();
}

void CAboutDlg::reject() {
    done(IDCANCEL_EXIT);
}

}  // namespace vantoro
