#include "ui/qt/about_dialog.h"

#include "ui/main_dialog_logic.h"
#include "ui/qt/app_icon.h"
#include "ui/qt/controls.h"
#include "ui/qt/dialog_units.h"

namespace vantoro {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), icon_(this), version_(this), copyright_(this), ok_(this) {
    // A fixed frame with a caption and a close box, nothing to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(AppIcon());
    setFont(DialogFont());
    const DialogBaseUnits units = BaseUnitsOf(font());
    ApplyDialogTemplate(*this, kAboutTemplate, units);

    // The icon control takes the icon's own size, as a static icon does.
    const ControlTemplate& icon = ControlNamed(kAboutTemplate, "IDC_STATIC_ICON");
    PlaceControl(icon_, icon, units);
    icon_.setPixmap(AppIconPixmap(32));
    icon_.setGeometry(QRect(MapDialogRect(icon.x, icon.y, 0, 0, units).topLeft(), QSize(32, 32)));

    PlaceControl(version_, ControlNamed(kAboutTemplate, "IDC_STATIC_VERSION"), units);
    version_.setTextFormat(Qt::PlainText);  // an ampersand shows as itself
    version_.setAlignment(Qt::AlignLeft | Qt::AlignTop);

    PlaceControl(copyright_, ControlNamed(kAboutTemplate, "IDC_STATIC_COPYRIGHT"), units);
    copyright_.setTextFormat(Qt::PlainText);
    copyright_.setAlignment(Qt::AlignLeft | Qt::AlignTop);

    PlaceControl(ok_, ControlNamed(kAboutTemplate, "IDOK"), units);
    ok_.setDefault(true);
    connect(&ok_, &QPushButton::clicked, this, &QDialog::accept);
    ok_.setFocus();
}

void CAboutDlg::reject() {
    done(IDCANCEL_EXIT);
}

}  // namespace vantoro
