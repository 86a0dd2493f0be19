// The Qt dialogs built from the shared templates: each widget named after its control,
// placed in pixels, and given its text.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <string_view>

#include "ui/dialog_templates.h"
#include "ui/qt/dialog_units.h"

namespace vantoro {

QString FromU16(std::u16string_view text);

// The dialog's object name, caption and fixed size.
void ApplyDialogTemplate(QDialog& dialog, const DialogTemplate& dialogTemplate,
                         DialogBaseUnits units);

// The widget's object name and "controlId" property, its rectangle in pixels, and the
// template's text on a label or a button.
void PlaceControl(QWidget& widget, const ControlTemplate& control, DialogBaseUnits units);

}  // namespace vantoro
