#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"

namespace vantoro {

void ArmAndSuspendWithSystemParts(int target, DialogInputs& dialog, UserPrompts& prompts,
                                  Controller& controller) {
    RegistrationPorts registration{
        .transport = SystemTransport(), .prompts = prompts, .sleep = SystemSleep};
    ArmPorts ports{.dialog = dialog,
                   .prompts = prompts,
                   .network = SystemNetwork(),
                   .controller = controller,
                   .registration = registration,
                   .lease = [](const MacAddress& mac) { return GetDhcpLeaseRemaining(mac); },
                   .power = SystemPower(),
                   .sleep = SystemSleep,
                   .adapter = SelectedAdapter,
                   .random = SystemRandom()};
    ArmAndSuspend(target, ports);
}

}  // namespace vantoro
