#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "arming/stepped_parts.h"

namespace vantoro {

void ArmAndSuspendWithSystemParts(int target, DialogInputs& dialog, UserPrompts& prompts,
                                  Controller& controller) {
    ArmAndSuspendWithSystemParts(target, dialog, prompts, controller,
                                 [](const std::function<void()>& step) { step(); });
}

void ArmAndSuspendWithSystemParts(int target, DialogInputs& dialog, UserPrompts& prompts,
                                  Controller& controller, const BlockingStep& step) {
    // First use on this thread: the transport's one-time set-up never races a worker.
    SteppedTransport transport(SystemTransport(), step);
    SteppedNetwork network(SystemNetwork(), step);
    SteppedPower power(SystemPower(), step);
    const SleepFn sleep = SteppedSleep(SystemSleep, step);
    RegistrationPorts registration{transport, prompts, sleep};
    ArmPorts ports{dialog,
                   prompts,
                   network,
                   controller,
                   registration,
                   [&step](const std::array<std::uint8_t, 6>& mac) {
                       std::int32_t lease = 0;
                       step([&] { lease = GetDhcpLeaseRemaining(mac); });
                       return lease;
                   },
                   power,
                   sleep,
                   SelectedAdapter,
                   SystemRandom()};
    ArmAndSuspend(target, ports);
}

}  // namespace vantoro
