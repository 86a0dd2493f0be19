/*
 * Runs the power command over the system's own transport, network, power, sleep, random source and
 * armed marker. It either runs each blocking step in place or hands it to a caller's BlockingStep.
 * Each system part is wrapped in its stepped form, and the wrappers are gathered into
 * RegistrationPorts and ArmPorts for ArmAndSuspend.
 */
#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "arming/stepped_parts.h"

namespace vantoro {

// Without a step, each blocking step simply runs at once on the calling thread.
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
    // One stepped sleep serves both the registration client's pauses and the run's own pauses.
    const SleepFn sleep = SteppedSleep(SystemSleep, step);
    RegistrationPorts registration{.transport = transport, .prompts = prompts, .sleep = sleep};
    // The ports are built from locals of this call, so they are used only within the ArmAndSuspend
    // call below.
    ArmPorts ports{.dialog = dialog,
                   .prompts = prompts,
                   .network = network,
                   .controller = controller,
                   .registration = registration,
                   .lease =
                       [&step](const MacAddress& mac) {
                           // The lease query is a blocking step too; its lambda captures `step` by
                           // reference, so the lambda is valid only while this function runs.
                           std::int32_t lease = 0;
                           step([&] { lease = GetDhcpLeaseRemaining(mac); });
                           return lease;
                       },
                   .power = power,
                   .sleep = sleep,
                   .adapter = SelectedAdapter,
                   .random = SystemRandom(),
                   .marker = &SystemArmedMarker()};
    ArmAndSuspend(target, ports);
}

}  // namespace vantoro
