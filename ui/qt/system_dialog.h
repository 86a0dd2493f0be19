// The seam between the main dialog and the system's own parts: the dialog's library links
// none of them, so its tests drive it over fakes; this one builds it over the real ones.
#pragma once

#include <QWidget>
#include <memory>

#include "controller/controller.h"
#include "ui/qt/main_dialog.h"

namespace vantoro {

// The application's dialog: adapter discovery, the given controller (which must outlive
// the dialog) and the real power command.
std::unique_ptr<CVantoroSampleDlg> MakeSystemDialog(Controller& controller,
                                                    QWidget* parent = nullptr);

}  // namespace vantoro
