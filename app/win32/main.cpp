// The process entry: the application object is static, as the framework's would be, and
// releases Windows Sockets when the process ends.
#include "app/win32/application.h"
#include "ui/win32/main_dialog.h"

namespace {

vantoro::win32::WinsockStartup sockets;

INT_PTR RunMainDialog() {
    vantoro::win32::CVantoroSampleDlg dlg;
    return dlg.DoModal();
}

}  // namespace

vantoro::win32::CVantoroSampleApp theApp(sockets, RunMainDialog);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    theApp.InitInstance();
    return 0;
}
