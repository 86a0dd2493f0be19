// Serving's first phase, still privileged: everything that needs root (binding a low port,
// reading a key only root may read, making the admin socket's and the database's folders for
// the user the server becomes), before the drop.
#pragma once

#include <signal.h>

#include "regserver/commands/command_line.h"
#include "regserver/core/log.h"
#include "regserver/https/server.h"

namespace vantoro::regserver {

// 0, or the exit status (the reason printed). Fills `signals` with the ones serving waits for.
int SetUpPrivileged(ServeOptions& o, Log& log, RegServer& server, sigset_t& signals);

}  // namespace vantoro::regserver
