// The sd-bus owners and the call time-out shared by every Linux layer that talks to the
// system bus (the DHCP lease from NetworkManager, the power transitions through logind).
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/unique_resource.h"

namespace vantoro {

// A missing service answers at once; a hung one must not hold the dialog for sd-bus's
// default 25 s.
inline constexpr std::chrono::milliseconds kBusCallTimeout{2000};

using Bus = UniquePtrWith<sd_bus, sd_bus_flush_close_unref>;
using Slot = UniquePtrWith<sd_bus_slot, sd_bus_slot_unref>;
using Message = UniquePtrWith<sd_bus_message, sd_bus_message_unref>;

// Owns the error record of one call.
class BusError {
  public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }
    const char* Text() const { return error_.message != nullptr ? error_.message : error_.name; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

inline std::uint64_t Usec(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * 1000u;
}

// The system bus with every method call bounded by `callTimeout`, the calls sd-bus makes
// on its own (AddMatch) included; null when the bus cannot be reached.
inline Bus OpenSystemBus(std::chrono::milliseconds callTimeout = kBusCallTimeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) {
        return nullptr;
    }
    Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), Usec(callTimeout));
    return bus;
}

}  // namespace vantoro
