#include "ui/qt/app_icon.h"

#include <QString>

// The resource lives in a static library: nothing else would pull it into a program.
static void LoadIconResource() {
    Q_INIT_RESOURCE(app_icon);
}

namespace vantoro {

QIcon AppIcon() {
    LoadIconResource();
    QIcon icon;
    for (int size : {16, 32, 48}) icon.addFile(QStringLiteral(":/vantoro/app-%1.png").arg(size));
    return icon;
}

QPixmap AppIconPixmap(int size) {
    return AppIcon().pixmap(QSize(size, size));
}

}  // namespace vantoro
