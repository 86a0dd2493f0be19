// The process entry: the application object is static, as the framework's would be, and
// releases Windows Sockets when the process ends.
#include "app/win32/application.h"
#include "ui/win32/system_dialog.h"

namespace {

vantoro::win32::WinsockStartup sockets;

INT_PTR RunMainDialog() {
    return vantoro::win32::RunSystemDialog();
}

}  // namespace

vantoro::win32::CVantoroSampleApp theApp(sockets, RunMainDialog);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    theApp.InitInstance();
    return 0;
}
