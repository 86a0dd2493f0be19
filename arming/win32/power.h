// Power transitions through the power-management calls and the shutdown program.
#pragma once

#include <string>

#include "arming/arm_and_suspend.h"

namespace vantoro {

// The shutdown program by its full path in the system folder, and the command line it
// is started with; empty when the system folder cannot be told.
struct ShutdownCommand {
    std::wstring program;
    std::wstring commandLine;
};
ShutdownCommand SystemShutdownCommand();

// Enables SE_SHUTDOWN_NAME on the process token, as the power calls and the shutdown
// program require of their caller; true when it is enabled afterwards.
bool EnableShutdownPrivilege();

class SuspendStatePower final : public Power {
  public:
    bool Suspend() override;
    bool Hibernate() override;
    void SoftOff() override;
};

}  // namespace vantoro
