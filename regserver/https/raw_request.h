// One request as raw bytes to the bytes of its answer, without sockets or TLS: the same
// refusal table and registration handler as a connection, store work done in place. For
// fuzzing.
#pragma once

#include <string>
#include <string_view>

#include "regserver/core/log.h"
#include "regserver/https/server.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

std::string AnswerRawRequest(std::string_view request, MachineStore& store, Log& log,
                             const ServerConfig& config = {});

}  // namespace vantoro::regserver
