#include "ui/qt/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QRectF>

namespace vantoro {

QPixmap AppIconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    const double s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x5f, 0xb4));
    painter.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s / 6, s / 6);

    // The power symbol: an open ring with a bar through its gap.
    QPen pen(Qt::white, s / 9, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF ring(s * 0.25, s * 0.27, s * 0.5, s * 0.5);
    painter.drawArc(ring, 120 * 16, 300 * 16);
    painter.drawLine(QPointF(s / 2, s * 0.18), QPointF(s / 2, s * 0.5));
    return pixmap;
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) icon.addPixmap(AppIconPixmap(size));
    return icon;
}

}  // namespace vantoro
