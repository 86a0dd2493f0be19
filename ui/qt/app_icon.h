// The application's icon: the very images of the Windows icon file, so that both toolkits
// and the installed hicolor icons show one picture.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace vantoro {

// The icon file's 16, 32 and 48 pixel images (the deepest of each size).
QIcon AppIcon();
// One size of it; sizes the file lacks are scaled from the nearest image.
QPixmap AppIconPixmap(int size);

}  // namespace vantoro
