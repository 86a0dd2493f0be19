/*
 * The About box: template IDD_ABOUT, no parent, and only the base's data exchange.
 */
#include "ui/win32/about_dialog.h"

#include "ui/resource.h"

namespace vantoro::win32 {

CAboutDlg::CAboutDlg() : Dialog(IDD_ABOUT, nullptr) {}

void CAboutDlg::DoDataExchange(bool saving) {
    Dialog::DoDataExchange(saving);
}

}  // namespace vantoro::win32
