// `serve`: the registration server run in three phases (privileged set-up, the privilege
// drop, unprivileged serving) until SIGTERM or SIGINT.
#pragma once

#include "regserver/commands/command_line.h"

namespace vantoro::regserver {

// The exit status: 0 after a clean stop, 2 for options that do not fit together, 1 for
// any other failure (the reason printed).
int Serve(ServeOptions& o);

}  // namespace vantoro::regserver
