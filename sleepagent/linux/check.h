// vantoro-sleep-agent --check: what the next sleep would do, step by step, without
// arming or registering anything.
#pragma once

#include <cstdio>
#include <string>

namespace vantoro {

// Reads the settings at `settingsPath`, lists every adapter with its verdict, loads the
// controller library and asks it for support, resolves the server and completes a TLS
// handshake with it, reads the lease; one line each on `out`, then the verdict. 0 when
// the next sleep would be armed, 1 when it would not, 2 when the settings are refused.
int RunCheck(const std::string& settingsPath, std::FILE* out);

}  // namespace vantoro
