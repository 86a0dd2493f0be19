// The controller library named by the settings' controller_library, judged as the settings
// file is: the agent runs as root and would run whatever code that file holds.
#pragma once

#include <memory>
#include <string>

#include "controller/controller.h"

namespace vantoro {

// Loads the library at `path` when it and its folder are owned by root (or by the user the
// agent runs as) and writable by no one else; the file judged is the file loaded. A refused
// or missing library leaves a refusing controller and `problem` says why in one line; an
// empty `problem` means the seven calls were all found.
std::unique_ptr<Controller> LoadControllerFile(const std::string& path, std::string& problem);

}  // namespace vantoro
