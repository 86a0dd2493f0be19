/*
 * Passes each blocking call of the transport, the power transitions, the address look-up and the
 * pause through a BlockingStep. Each wrapper writes the inner call's result into a local by
 * reference and returns it after `step_` returns. That result can be read then because a
 * BlockingStep runs its step to the end before returning.
 */
#include "arming/stepped_parts.h"

#include <utility>

namespace vantoro {

ExchangeResult SteppedTransport::Exchange(std::u16string_view url,
                                          std::span<const std::uint8_t> body) {
    ExchangeResult result;
    step_([&] { result = inner_.Exchange(url, body); });
    return result;
}

bool SteppedPower::Suspend() {
    bool resumed = false;
    step_([&] { resumed = inner_.Suspend(); });
    return resumed;
}

bool SteppedPower::Hibernate() {
    bool resumed = false;
    step_([&] { resumed = inner_.Hibernate(); });
    return resumed;
}

void SteppedPower::SoftOff() {
    step_([&] { inner_.SoftOff(); });
}

std::optional<Ipv4Address> SteppedNetwork::LookUpLastAddress(const std::string& host) {
    std::optional<Ipv4Address> address;
    step_([&] { address = inner_.LookUpLastAddress(host); });
    return address;
}

// The inner sleep and the step are moved into the returned function, so it no longer needs the
// arguments it was built from.
SleepFn SteppedSleep(SleepFn inner, BlockingStep step) {
    return [inner = std::move(inner), step = std::move(step)](int milliseconds) {
        step([&] { inner(milliseconds); });
    };
}

}  // namespace vantoro
