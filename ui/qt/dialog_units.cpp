/*
 * Measures a font's dialog base units and converts template rectangles and sizes from dialog units
 * to pixels with them. x and widths scale by a quarter of base x, y and heights by an eighth of
 * base y.
 */
#include "ui/qt/dialog_units.h"

#include <QFontMetrics>
#include <QStringList>

namespace vantoro {
namespace {

// Rounds half away from zero, as the dialog manager's multiply-divide does.
int Scale(int value, int numerator, int denominator) {
    // The 64-bit product keeps value times numerator from overflowing; for x 14 and base x 6: (84
    // + 2) / 4 gives 21.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    // Negative products subtract the half before truncating: -49 / 4 with half 2 gives -51 / 4,
    // which is -12.
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

}  // namespace

QFont DialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK TC"),
                      QStringLiteral("AR PL UMing TW"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(9);
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing the 52-letter width by 26 gives twice the average, so adding 1 and halving rounds
    // half up: 338 pixels gives 13, then 7.
    return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect MapDialogRect(int x, int y, int width, int height, DialogBaseUnits units) {
    return {Scale(x, units.x, 4), Scale(y, units.y, 8), Scale(width, units.x, 4),
            Scale(height, units.y, 8)};
}

QSize MapDialogSize(int width, int height, DialogBaseUnits units) {
    return {Scale(width, units.x, 4), Scale(height, units.y, 8)};
}

}  // namespace vantoro
