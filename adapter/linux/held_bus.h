// A system-bus connection kept for the lease query of a long-running caller (the sleep
// agent), so that a sleep does not pay for connecting and greeting the bus each time.
#pragma once

#include <memory>

#include "adapter/sources.h"
#include "base/linux/system_bus.h"

namespace vantoro {

class HeldSystemBus {
  public:
    HeldSystemBus() = default;
    HeldSystemBus(const HeldSystemBus&) = delete;
    HeldSystemBus& operator=(const HeldSystemBus&) = delete;

    // The held connection after what has queued on it is read, opened again when none is
    // held or it has dropped; null when the bus cannot be reached.
    sd_bus* Get();
    // Lets the held connection go and opens a new one; null when the bus cannot be reached.
    sd_bus* Reopen();

  private:
    Bus bus_;
};

// The system's DHCP records, with NetworkManager asked over `bus` (which must outlive the
// source). Not for use from two threads at once.
std::unique_ptr<DhcpRecordSource> MakeSystemDhcpRecords(HeldSystemBus& bus);

}  // namespace vantoro
