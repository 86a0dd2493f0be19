// The seam between the main dialog and the system's own parts: the dialog's library links
// none of them, so its tests drive it over fakes; this one runs it over the real ones.
#pragma once

#include <windows.h>

namespace vantoro::win32 {

// Loads the vendor's controller library, runs the main dialog modally over it, adapter
// discovery and the real power command, and returns the dialog's end code.
INT_PTR RunSystemDialog(HWND parent = nullptr);

}  // namespace vantoro::win32
