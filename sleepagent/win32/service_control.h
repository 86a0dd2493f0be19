// The service control handler's answer to one control, apart from the handler that the
// service control manager calls, so that tests can hand it controls of their own.
#pragma once

#include <cstdint>
#include <functional>

#include "sleepagent/win32/power_events.h"

namespace vantoro {

struct ServiceControls {
    PowerEvents* events = nullptr;  // none before the agent runs and after it stops
    std::function<void()> stop;     // STOP and SHUTDOWN: report STOP_PENDING, end the wait
};

// SERVICE_CONTROL_POWEREVENT goes to `events` with its event type (a suspend returns once
// armed and registered, or at the budget's end); the result is what the handler returns.
std::uint32_t HandleServiceControl(ServiceControls& controls, std::uint32_t control,
                                   std::uint32_t eventType);

}  // namespace vantoro
