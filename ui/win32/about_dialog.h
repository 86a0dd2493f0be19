// The About box on Win32: template 100, nothing but its own controls.
#pragma once

#include "ui/win32/dialog.h"

namespace vantoro::win32 {

class CAboutDlg final : public Dialog {
  public:
    CAboutDlg();
    ~CAboutDlg() override = default;

  protected:
    void DoDataExchange(bool saving) override;
};

}  // namespace vantoro::win32
