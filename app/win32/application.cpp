#include "app/win32/application.h"

#include <commctrl.h>

#include <utility>

#include "ui/main_dialog_logic.h"
#include "ui/win32/prompts.h"

namespace vantoro::win32 {

bool WinsockStartup::Start() {
    WSADATA data{};
    if (start_(MAKEWORD(1, 1), &data) != 0) return false;
    // Only exactly 1.1 will do; anything else is given back.
    if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
        cleanup_();
        WSASetLastError(WSAVERNOTSUPPORTED);
        return false;
    }
    return true;
}

void WinsockStartup::Stop() {
    cleanup_();
}

CVantoroSampleApp::CVantoroSampleApp(SocketStartup& sockets, std::function<INT_PTR()> runMainDialog)
    : sockets_(sockets), runMainDialog_(std::move(runMainDialog)) {}

CVantoroSampleApp::~CVantoroSampleApp() {
    if (socketsStarted_) sockets_.Stop();
}

bool CVantoroSampleApp::InitInstance() {
    // Its result is not looked at: the dialogs use only the standard controls.
    INITCOMMONCONTROLSEX InitCtrls{};
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    socketsStarted_ = sockets_.Start();
    if (!socketsStarted_) {
        ShowAppMessage(nullptr, LoadResourceString(IDS_SOCKETS_FAILED));
        return false;
    }

    // The end code (2, or -1 when the dialog could not be created) changes nothing.
    runMainDialog_();
    return false;
}

}  // namespace vantoro::win32
