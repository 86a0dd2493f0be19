/*
 * Builds the Qt dialogs from the shared templates: ApplyDialogTemplate names, titles and fixes the
 * size of the dialog, and PlaceControl names, tags, positions and labels one widget. Both turn
 * dialog units into pixels with the base units the caller measured from the dialog's font.
 */
#include "ui/qt/controls.h"

#include <QAbstractButton>
#include <QLabel>

namespace vantoro {

QString FromU16(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

void ApplyDialogTemplate(QDialog& dialog, const DialogTemplate& dialogTemplate,
                         DialogBaseUnits units) {
    dialog.setObjectName(QString::fromLatin1(dialogTemplate.name));
    dialog.setWindowTitle(FromU16(dialogTemplate.caption));
    dialog.setFixedSize(MapDialogSize(dialogTemplate.width, dialogTemplate.height, units));
}

void PlaceControl(QWidget& widget, const ControlTemplate& control, DialogBaseUnits units) {
    widget.setObjectName(QString::fromLatin1(control.name));
    // Controls sharing IDC_STATIC all get the same id, so a lookup by this property cannot tell
    // them apart.
    widget.setProperty("controlId", control.id);
    widget.setGeometry(MapDialogRect(control.x, control.y, control.width, control.height, units));
    // Widgets that are neither labels nor buttons, such as line edits, are placed but keep their
    // own text.
    if (auto* label = qobject_cast<QLabel*>(&widget)) {
        label->setText(FromU16(control.text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(&widget)) {
        button->setText(FromU16(control.text));
    }
}

}  // namespace vantoro
