// logind's delay inhibitor for sleep: while its descriptor is open, logind waits (up to
// InhibitDelayMaxSec) after announcing a sleep before making it.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "base/linux/unique_fd.h"

namespace vantoro {

// An invalid descriptor with `error` filled when logind refused or cannot be reached.
// `logind` receives the unique bus name of the logind that answered: its signals are the
// only ones that count.
UniqueFd TakeSleepInhibitor(sd_bus* bus, std::string& logind, std::string& error);

// Lets the inhibitor go (closes its descriptor), so that logind makes an announced sleep
// now instead of at the end of its delay. Nothing is done when none is held.
void ReleaseSleepInhibitor(UniqueFd& inhibitor);

}  // namespace vantoro
