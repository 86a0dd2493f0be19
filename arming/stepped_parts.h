// The run's blocking steps handed to a caller that keeps its window alive meanwhile: an
// exchange, a pause, the look-up and the transitions each go through one `BlockingStep`.
#pragma once

#include <functional>

#include "arming/arm_and_suspend.h"

namespace vantoro {

// Runs `step` to its end before returning (on another thread while the caller's window
// keeps painting, or in place); never runs it twice or not at all.
using BlockingStep = std::function<void(const std::function<void()>& step)>;

class SteppedTransport final : public HttpsTransport {
  public:
    SteppedTransport(HttpsTransport& inner, BlockingStep step)
        : inner_(inner), step_(std::move(step)) {}
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override;

  private:
    HttpsTransport& inner_;
    BlockingStep step_;
};

class SteppedPower final : public Power {
  public:
    SteppedPower(Power& inner, BlockingStep step) : inner_(inner), step_(std::move(step)) {}
    bool Suspend() override;
    bool Hibernate() override;
    void SoftOff() override;

  private:
    Power& inner_;
    BlockingStep step_;
};

// The look-up may wait on a slow resolver; the socket is used on the caller's thread.
class SteppedNetwork final : public Network {
  public:
    SteppedNetwork(Network& inner, BlockingStep step) : inner_(inner), step_(std::move(step)) {}
    std::unique_ptr<UdpSocket> OpenUdpSocket() override { return inner_.OpenUdpSocket(); }
    std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) override;

  private:
    Network& inner_;
    BlockingStep step_;
};

SleepFn SteppedSleep(SleepFn inner, BlockingStep step);

// The power command over the system's own parts with every blocking step handed to `step`.
void ArmAndSuspendWithSystemParts(int target, DialogInputs& dialog, UserPrompts& prompts,
                                  Controller& controller, const BlockingStep& step);

}  // namespace vantoro
