#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"

namespace vantoro {

void ArmAndSuspendWithSystemParts(int target, DialogInputs& dialog, UserPrompts& prompts,
                                  Controller& controller) {
    RegistrationPorts registration{SystemTransport(), prompts, SystemSleep};
    ArmPorts ports{dialog,
                   prompts,
                   SystemNetwork(),
                   controller,
                   registration,
                   [](const std::array<std::uint8_t, 6>& mac) { return GetDhcpLeaseRemaining(mac); },
                   SystemPower(),
                   SystemSleep,
                   SelectedAdapter,
                   SystemRandom()};
    ArmAndSuspend(target, ports);
}

}  // namespace vantoro
