// The application's icon, drawn at start-up rather than shipped as artwork.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace vantoro {

// One picture at 16, 32 and 48 pixels: a power symbol on a blue tile.
QIcon AppIcon();
QPixmap AppIconPixmap(int size);

}  // namespace vantoro
