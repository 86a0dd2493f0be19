#include "adapter/linux/held_bus.h"

namespace vantoro {

sd_bus* HeldSystemBus::Get() {
    if (bus_) {
        // Nothing is watched on it, so little queues (the bus's own greeting); reading
        // that also finds a connection the other end has closed.
        constexpr int kMostQueued = 64;
        for (int i = 0; i < kMostQueued && sd_bus_process(bus_.get(), nullptr) > 0; ++i) {
        }
        if (sd_bus_is_open(bus_.get()) > 0) {
            return bus_.get();
        }
    }
    return Reopen();
}

sd_bus* HeldSystemBus::Reopen() {
    bus_.reset();
    bus_ = OpenSystemBus();
    return bus_.get();
}

}  // namespace vantoro
