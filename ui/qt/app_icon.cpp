#include "ui/qt/app_icon.h"

#include <QImage>

#include <cstdint>
#include <span>

#include "ui/qt/app_icon_pixels.h"

namespace vantoro {
namespace {

// The pixels are already decoded: no file, resource or image reader is involved.
QPixmap FromPixels(std::span<const std::uint32_t> pixels, int size) {
    const QImage image(reinterpret_cast<const uchar*>(pixels.data()), size, size,
                       size * static_cast<int>(sizeof(std::uint32_t)), QImage::Format_ARGB32);
    return QPixmap::fromImage(image);
}

}  // namespace

QIcon AppIcon() {
    QIcon icon;
    icon.addPixmap(FromPixels(icon_pixels::k16, 16));
    icon.addPixmap(FromPixels(icon_pixels::k32, 32));
    icon.addPixmap(FromPixels(icon_pixels::k48, 48));
    return icon;
}

QPixmap AppIconPixmap(int size) {
    return AppIcon().pixmap(QSize(size, size));
}

}  // namespace vantoro
