// The application's message box and the Win32 side of the user prompts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "registration/user_prompts.h"

namespace vantoro::win32 {

// The file name of the running image without its extension: every message box's caption.
std::wstring ApplicationName();

// A string resource of the running image; empty when it is missing.
std::u16string LoadResourceString(int id);

// The application's message box: text, OK, exclamation icon, the application's name as
// caption, owned by `owner` (may be null); returns when dismissed.
void ShowAppMessage(HWND owner, std::u16string_view text);

std::wstring ToWide(std::u16string_view text);
std::u16string FromWide(std::wstring_view text);

class AppPrompts final : public UserPrompts {
  public:
    explicit AppPrompts(HWND owner) : owner_(owner) {}
    void ShowMessage(std::u16string_view text) override;
    // A plain box: no owner, no icon, OK and Cancel.
    bool AskOkCancel(std::u16string_view text, std::u16string_view caption) override;

  private:
    HWND owner_;
};

}  // namespace vantoro::win32
