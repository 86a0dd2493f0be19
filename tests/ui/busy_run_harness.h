// The busy-run tests of both toolkits share this: the power command behind the dialog's
// Sleep button, over fakes except for the system's HTTPS transport to the slow server of
// tests/ui/slow_server.script, with every blocking part stepped through the dialog's
// RunBlocking; and the checks on what a probe saw half-way and what the run left behind.
// Each toolkit's test keeps only its own driving: timers and posted events in Qt, a
// GuiScript and window messages in Win32.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arming/stepped_parts.h"
#include "registration/registration.h"
#include "tests/arming/arming_fakes.h"
#include "tests/ui/dialog_fakes.h"
#include "ui/main_dialog_logic.h"

namespace vantoro::test {

// The slow server's first answer (the registration) leaves this long after the request;
// tests/ui/slow_server.script says the same to the server, the withdrawal is answered at once.
inline constexpr std::chrono::milliseconds kSlowRegistrationAnswer{2500};

// What a probe saw half-way through the run, while the server still held its answer back.
struct BusyHalfWay {
    bool probed = false;
    bool running = false;
    bool visible = false;
    bool waitCursor = false;
    int paintsBefore = 0;
    int paintsAfter = 0;
    std::size_t requestsSeen = 0;
};

class BusyRunBench {
  public:
    // `host` is the slow server as the Server field names it ("name:port").
    explicit BusyRunBench(const std::string& host) {
        inputs.server = std::u16string(host.begin(), host.end());
    }
    // The fakes and the run below hold references into this object.
    BusyRunBench(const BusyRunBench&) = delete;
    BusyRunBench& operator=(const BusyRunBench&) = delete;

    // The dialog's services. `step` hands a blocking part to the dialog's RunBlocking; the
    // dialog is made from these services, so `step` reaches it through a pointer set later.
    DialogServices Services(BlockingStep step) {
        return DialogServices{[] { return true; }, startController, adapter,
                              [this, step = std::move(step)](int target) { Run(target, step); },
                              u"wake.example.net"};
    }

    // The half-way probe ran inside the run, with the window shown, painting and busy.
    // Fatal when the probe never ran: call it under ASSERT_NO_FATAL_FAILURE.
    static void ExpectBusyHalfWay(const BusyHalfWay& mid) {
        ASSERT_TRUE(mid.probed) << "the window processed no timer during the run";
        EXPECT_TRUE(mid.running) << "the probes ran after the run";
        EXPECT_TRUE(mid.visible);
        EXPECT_TRUE(mid.waitCursor);
        EXPECT_GT(mid.paintsAfter, mid.paintsBefore) << "no repaint during the run";
        EXPECT_EQ(mid.requestsSeen, 1u) << "the probe ran while the registration was unanswered";
    }

    // One run that waited for the slow registration, slept once and withdrew; nothing
    // pressed or typed during it started a second one.
    void ExpectOneRunWithdrawn(std::chrono::steady_clock::duration took,
                               std::size_t requestsAtServer) const {
        EXPECT_GE(took, kSlowRegistrationAnswer);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(requestsAtServer, 2u);  // one registration, one withdrawal
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "Suspend"), 1);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), "withdrawn: \"PC-42\"");
    }

    // What the run's DHCP lease source answers; below zero, a lease that ended that long ago.
    std::int32_t lease = 0;
    // When set, the run arms this controller (the substitute library, say) instead of the fake.
    Controller* armed = nullptr;
    // When set, the run's messages and question go to these (the dialog's own boxes).
    UserPrompts* boxes = nullptr;

    Journal journal;
    FakeDialog inputs;
    FakePrompts prompts{journal};
    FakeNetwork network{journal};
    FakeController controller{journal};
    FakePower power{journal};
    SteppingRandom random;
    SelectedAdapterRecord adapter{{10, 0, 0, 7}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    DialogController startController;
    std::vector<std::string> progress;
    int runs = 0;
    // Read by the probes on the dialog's thread, which is also the run's.
    bool running = false;

  private:
    void Run(int target, const BlockingStep& step) {
        ++runs;
        running = true;
        SteppedTransport transport(SystemTransport(), step);
        SteppedPower steppedPower(power, step);
        const SleepFn sleep = SteppedSleep(
            [this](int ms) { journal.push_back("sleep " + std::to_string(ms)); }, step);
        const ProgressFn say = [this](std::string_view line) { progress.emplace_back(line); };
        UserPrompts& asked = boxes != nullptr ? *boxes : prompts;
        Controller& arming = armed != nullptr ? *armed : controller;
        RegistrationPorts registration{transport, asked, sleep, say};
        ArmPorts ports{inputs,       asked,
                       network,      arming,
                       registration, [this](const std::array<std::uint8_t, 6>&) { return lease; },
                       steppedPower, sleep,
                       adapter,      random,
                       nullptr,      say};
        ArmAndSuspend(target, ports);
        running = false;
    }
};

}  // namespace vantoro::test
