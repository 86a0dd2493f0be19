// Sleep, hibernation and power-off through logind's Manager on the system bus.
#include "arming/linux/power.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/linux/system_bus.h"

namespace vantoro {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::uint64_t NowUsec() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// The PrepareForSleep signals seen so far, with their senders, so that only logind's
// own (the sender that answered the call) count.
struct SleepSignals {
    struct Seen {
        std::string sender;
        bool start = false;
    };
    std::vector<Seen> seen;
};

int OnPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0) {
        return 0;
    }
    const char* sender = sd_bus_message_get_sender(message);
    static_cast<SleepSignals*>(userdata)->seen.push_back(
        {sender != nullptr ? sender : "", start != 0});
    return 0;
}

Bus OpenLogindBus(std::chrono::milliseconds callTimeout) {
    Bus bus = OpenSystemBus(callTimeout);
    if (!bus) {
        std::fprintf(stderr, "power: the system bus cannot be reached\n");
    }
    return bus;
}

// Calls one Manager method with "interactive" false; the reply, or null when refused.
Message CallManager(sd_bus* bus, const char* method, std::chrono::milliseconds callTimeout) {
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus, &rawCall, kService, kPath, kManager, method) < 0) {
        return nullptr;
    }
    const Message call(rawCall);
    if (sd_bus_message_append(call.get(), "b", 0) < 0) {
        return nullptr;
    }
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call(bus, call.get(), Usec(callTimeout), error.get(), &rawReply) < 0) {
        std::fprintf(stderr, "power: %s refused: %s\n", method,
                     error.Text() != nullptr ? error.Text() : "no answer");
        return nullptr;
    }
    return Message(rawReply);
}

// Dispatches incoming messages until `done` holds, the bus fails, or `deadline` (in
// steady-clock microseconds; UINT64_MAX for none) passes. Returns whether `done` held.
template <typename Done>
bool WaitFor(sd_bus* bus, std::uint64_t deadline, Done done) {
    for (;;) {
        if (done()) {
            return true;
        }
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return false;
        }
        if (processed > 0) {
            continue;
        }
        std::uint64_t wait = UINT64_MAX;
        if (deadline != UINT64_MAX) {
            const std::uint64_t now = NowUsec();
            if (now >= deadline) {
                return done();
            }
            wait = deadline - now;
        }
        if (sd_bus_wait(bus, wait) < 0) {
            return false;
        }
    }
}

}  // namespace

LogindPower::LogindPower(std::chrono::milliseconds sleepSignalWait,
                         std::chrono::milliseconds callTimeout)
    : sleepSignalWait_(sleepSignalWait), callTimeout_(callTimeout) {}

bool LogindPower::Suspend() {
    return Transition("Suspend");
}
bool LogindPower::Hibernate() {
    return Transition("Hibernate");
}

void LogindPower::SoftOff() {
    const Bus bus = OpenLogindBus(callTimeout_);
    if (bus != nullptr) {
        CallManager(bus.get(), "PowerOff", callTimeout_);
    }
}

bool LogindPower::Transition(const char* method) {
    const Bus bus = OpenLogindBus(callTimeout_);
    if (bus == nullptr) {
        return false;
    }
    // Subscribe before the call, or logind's PrepareForSleep(true) could be missed.
    SleepSignals signals;
    sd_bus_slot* rawSlot = nullptr;
    if (sd_bus_match_signal(bus.get(), &rawSlot, nullptr, kPath, kManager, "PrepareForSleep",
                            OnPrepareForSleep, &signals) < 0) {
        std::fprintf(stderr, "power: cannot watch PrepareForSleep\n");
        return false;
    }
    const Slot slot(rawSlot);
    const Message reply = CallManager(bus.get(), method, callTimeout_);
    if (reply == nullptr) {
        return false;
    }
    const char* replySender = sd_bus_message_get_sender(reply.get());
    const std::string logind = replySender != nullptr ? replySender : "";

    // The computer is going down once logind says so, and back once it says so again.
    bool asleep = false;
    bool resumed = false;
    std::size_t next = 0;
    auto consume = [&] {
        for (; next < signals.seen.size(); ++next) {
            const SleepSignals::Seen& seen = signals.seen[next];
            if (!logind.empty() && seen.sender != logind) {
                continue;
            }
            if (seen.start) {
                asleep = true;
            } else if (asleep) {
                resumed = true;
            }
        }
    };
    const bool started = WaitFor(bus.get(), NowUsec() + Usec(sleepSignalWait_), [&] {
        consume();
        return asleep;
    });
    if (!started) {
        std::fprintf(stderr, "power: %s was accepted but the computer did not go to sleep\n",
                     method);
        return false;
    }
    // The monotonic clock stands still while the computer sleeps, so no bound here; a
    // lost bus ends the wait, the transition having happened.
    WaitFor(bus.get(), UINT64_MAX, [&] {
        consume();
        return resumed;
    });
    return true;
}

Power& SystemPower() {
    static LogindPower power;
    return power;
}

}  // namespace vantoro
