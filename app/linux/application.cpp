#include "app/linux/application.h"

#include <QApplication>

#include "controller/controller.h"
#include "ui/qt/dialog_units.h"
#include "ui/qt/system_dialog.h"

namespace vantoro {

bool CVantoroSampleApp::InitInstance() {
    // Message boxes take the application's font, so it too must hold Chinese glyphs.
    QApplication::setFont(DialogFont());

    // A missing library is reported on standard error and leaves a refusing controller.
    std::unique_ptr<Controller> controller = LoadController();
    std::unique_ptr<CVantoroSampleDlg> dlg = MakeSystemDialog(*controller);
    dlg->exec();
    return false;
}

}  // namespace vantoro
