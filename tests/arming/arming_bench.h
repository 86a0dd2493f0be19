// One power command's ports, all fakes by default; a test swaps in real parts as needed.
#pragma once

#include <sstream>

#include "tests/arming/arming_fakes.h"

namespace vantoro::test {

// Owns every fake together with the adapter and lease values a run uses. The pointer members
// choose which implementation Run hands to each port, so a test puts a real part in place of a
// fake by reassigning one pointer.
struct Bench {
    Journal journal;
    FakeDialog dialog;
    FakePrompts prompts{journal};
    FakeNetwork fakeNetwork{journal};
    FakeController fakeController{journal};
    FakeTransport transport{journal};
    FakePower fakePower{journal};
    SteppingRandom random;
    SelectedAdapterRecord adapter{{10, 0, 0, 7}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    // Seconds handed back by the lease port on every call.
    std::int32_t lease = 3600;
    std::ostringstream standardOutput;
    std::vector<std::string> progress;  // run steps and failed attempts, in order

    Network* network = &fakeNetwork;
    Controller* controller = &fakeController;
    HttpsTransport* https = &transport;
    Power* power = &fakePower;
    RandomSource* randomSource = &random;
    // Stays null unless a test sets a marker; it is passed into the ports as it is.
    ArmedMarker* marker = nullptr;

    void Run(int target) {
        // Sleeps are journaled, not waited, so a run takes no real time and its delays show up in
        // order among the port calls.
        const SleepFn sleep = [this](int ms) { journal.push_back("sleep " + std::to_string(ms)); };
        const ProgressFn say = [this](std::string_view line) { progress.emplace_back(line); };
        RegistrationPorts registration{
            .transport = *https, .prompts = prompts, .sleep = sleep, .progress = say};
        ArmPorts ports{.dialog = dialog,
                       .prompts = prompts,
                       .network = *network,
                       .controller = *controller,
                       .registration = registration,
                       .lease =
                           [this](const MacAddress& mac) {
                               // The lease port notes whether it was asked about the bench's own
                               // adapter MAC, and returns lease either way.
                               journal.push_back(
                                   mac == adapter.macAddress ? "lease" : "lease (wrong address)");
                               return lease;
                           },
                       .power = *power,
                       .sleep = sleep,
                       .adapter = adapter,
                       .random = *randomSource,
                       .standardOutput = &standardOutput,
                       .progress = say,
                       .marker = marker};
        // Run returns nothing, so tests read the outcome from journal, progress, standardOutput
        // and the fakes' fields.
        ArmAndSuspend(target, ports);
    }
};

}  // namespace vantoro::test
