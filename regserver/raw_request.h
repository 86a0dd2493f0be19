// One request as raw bytes to the bytes of its answer, without sockets or TLS: the same
// refusal table and registration handler as a connection, store work done in place. For
// fuzzing.
#pragma once

#include <string>
#include <string_view>

#include "regserver/log.h"
#include "regserver/machine_store.h"
#include "regserver/server.h"

namespace vantoro::regserver {

std::string AnswerRawRequest(std::string_view request, MachineStore& store, Log& log,
                             const ServerConfig& config = {});

}  // namespace vantoro::regserver
