// The registration path's answer to a whole form body: register or withdraw in the store,
// log what became of it, and say it in the words the client shows.
#pragma once

#include <string>
#include <string_view>

#include "regserver/log.h"
#include "regserver/machine_store.h"
#include "regserver/registration_caps.h"
#include "regserver/request_judge.h"

namespace vantoro::regserver {

// Blocks on the store's commit: call it off the event loop. With `caps`, a registration
// of a new identifier from `source` (the client's address) must fit them.
Answer HandleForm(std::string_view body, const std::string& peer, MachineStore& store, Log& log,
                  RegistrationCaps* caps = nullptr, const std::string& source = {});

}  // namespace vantoro::regserver
