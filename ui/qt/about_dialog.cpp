#include "ui/qt/about_dialog.h"

#include "ui/main_dialog_logic.h"
#include "ui/qt/app_icon.h"
#include "ui/qt/dialog_units.h"

namespace vantoro {
namespace {

void Identify(QWidget& widget, const char* name, int id) {
    widget.setObjectName(QString::fromLatin1(name));
    widget.setProperty("controlId", id);
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent),
      icon_(this),
      version_(QStringLiteral("VantoroSample, 1.0 版"), this),
      copyright_(QStringLiteral("Copyright (C) 2026 Vantoro"), this),
      ok_(QStringLiteral("確定"), this) {
    // A fixed frame with a caption and a close box, nothing to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setObjectName(QStringLiteral("IDD_ABOUT"));
    setWindowTitle(QStringLiteral("關於 VantoroSample"));
    setWindowIcon(AppIcon());
    setFont(DialogFont());
    const DialogBaseUnits units = BaseUnitsOf(font());
    setFixedSize(MapDialogSize(170, 62, units));

    // The icon control takes the icon's own size, as a static icon does.
    Identify(icon_, "IDC_STATIC_ICON", -1);
    icon_.setPixmap(AppIconPixmap(32));
    icon_.setGeometry(QRect(MapDialogRect(14, 14, 0, 0, units).topLeft(), QSize(32, 32)));

    Identify(version_, "IDC_STATIC_VERSION", -1);
    version_.setTextFormat(Qt::PlainText);  // an ampersand shows as itself
    version_.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    version_.setGeometry(MapDialogRect(42, 14, 114, 8, units));

    Identify(copyright_, "IDC_STATIC_COPYRIGHT", -1);
    copyright_.setTextFormat(Qt::PlainText);
    copyright_.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    copyright_.setGeometry(MapDialogRect(42, 26, 114, 8, units));

    Identify(ok_, "IDOK", IDOK_SLEEP);
    ok_.setDefault(true);
    ok_.setGeometry(MapDialogRect(113, 41, 50, 14, units));
    connect(&ok_, &QPushButton::clicked, this, &QDialog::accept);
    ok_.setFocus();
}

void CAboutDlg::reject() {
    done(IDCANCEL_EXIT);
}

}  // namespace vantoro
