// Dialog templates are laid out in dialog units of their font; Qt places widgets in
// pixels, so every rectangle goes through the font's base units first.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace vantoro {

struct DialogBaseUnits {
    int x = 0;  // average width of the Latin letters, in pixels
    int y = 0;  // height of a line of the font, in pixels
};

// The dialogs' font: 9 point, from a family that holds Traditional Chinese as well as
// Latin glyphs (the texts of the About box and its menu item are Chinese).
QFont DialogFont();

// Base units as the dialog manager measures them: the width of the 52 Latin letters
// (rounded half up to whole pixels per letter) and the line height.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// x and widths scale by base x / 4, y and heights by base y / 8, rounded to nearest.
QRect MapDialogRect(int x, int y, int width, int height, DialogBaseUnits units);
QSize MapDialogSize(int width, int height, DialogBaseUnits units);

}  // namespace vantoro
