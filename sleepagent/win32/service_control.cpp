/*
 * Turns one service control code into the handler's result: a power event goes with its type to
 * the attached events object, stop and shutdown run the stop callback when set, and interrogate
 * just succeeds.
 */
#include "sleepagent/win32/service_control.h"

#include <windows.h>

namespace vantoro {

std::uint32_t HandleServiceControl(ServiceControls& controls, std::uint32_t control,
                                   std::uint32_t eventType) {
    switch (control) {
        case SERVICE_CONTROL_POWEREVENT:
            if (controls.events != nullptr) {
                controls.events->OnPowerEvent(eventType);
            }
            return NO_ERROR;
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            if (controls.stop) {
                controls.stop();
            }
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        // Every other control reports not implemented.
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace vantoro
