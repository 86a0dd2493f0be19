// Power transitions through logind on the system D-Bus.
#pragma once

#include <chrono>

#include "arming/arm_and_suspend.h"
#include "base/linux/system_bus.h"

namespace vantoro {

class LogindPower final : public Power {
  public:
    // `sleepSignalWait` bounds the wait for PrepareForSleep(true) after the call (logind
    // sends it within its inhibitor delay); `callTimeout` bounds every D-Bus call.
    explicit LogindPower(std::chrono::milliseconds sleepSignalWait = std::chrono::seconds(30),
                         std::chrono::milliseconds callTimeout = kBusCallTimeout);

    bool Suspend() override;
    bool Hibernate() override;
    void SoftOff() override;

  private:
    bool Transition(const char* method);

    std::chrono::milliseconds sleepSignalWait_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace vantoro
