/*
 * Blocks the calling thread for the given number of milliseconds through Win32 Sleep.
 */
#include <windows.h>

#include "registration/registration.h"

namespace vantoro {

void SystemSleep(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace vantoro
