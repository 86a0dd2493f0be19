// The registration path's answer to a whole form body: register or withdraw in the store,
// log what became of it, and say it in the words the client shows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/https/request_judge.h"
#include "regserver/registrations/registration_caps.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

// Blocks on the store's commit: call it off the event loop. With `caps`, a registration
// of a new identifier from `source` (the client's address) must fit them.
Answer HandleForm(std::string_view body, const std::string& peer, MachineStore& store, Log& log,
                  RegistrationCaps* caps = nullptr, const std::string& source = {});

// One form waiting for the store, and where its answer goes.
struct FormJob {
    std::string body;
    std::string peer;
    std::string source;
    std::function<void(Answer)> done;
};

// Answers `jobs` in one store transaction: every `done` is called after the commit (on
// this thread). When the transaction cannot begin or commit, every form that reached
// the store is refused as not stored (none is told "Success"); malformed forms and cap
// refusals keep their own answers.
void HandleFormGroup(std::vector<FormJob>& jobs, MachineStore& store, Log& log,
                     RegistrationCaps* caps);

}  // namespace vantoro::regserver
