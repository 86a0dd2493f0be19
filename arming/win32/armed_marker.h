// The dialog's armed mark on Windows: a named mutex in the global namespace, held from the
// registration to the withdrawal. The kernel drops it with the last handle, so a dialog
// that ends, however it ends, leaves no mark behind.
#pragma once

namespace vantoro {

inline constexpr const wchar_t* kDialogArmedMutexName = L"Global\\VantoroSample.DialogArmed";

// Whether some process holds the dialog's mark now. A mark this process cannot open
// (made under another account's rights) still counts.
bool DialogArmedMarkHeld();

}  // namespace vantoro
