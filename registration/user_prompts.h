// The message-box port: what the user sees and answers. Qt and Win32 each supply it.
#pragma once

#include <string_view>

namespace vantoro {

class UserPrompts {
  public:
    virtual ~UserPrompts() = default;
    // The application's message box: text, OK, exclamation icon, the executable's name
    // as caption; returns when dismissed.
    virtual void ShowMessage(std::u16string_view text) = 0;
    // A plain box without owner or icon, OK and Cancel; true only for OK.
    virtual bool AskOkCancel(std::u16string_view text, std::u16string_view caption) = 0;
};

}  // namespace vantoro
