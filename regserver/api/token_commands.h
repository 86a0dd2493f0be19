// The token commands, both ends: what the admin socket answers (server side) and what
// `vantoro-regserver token add|list|revoke` sends and prints. On the socket:
//   "token add NAME rw|ro [ID...]" -> "token\t<secret>"
//   "token list"                   -> "token\t<name>\trw|ro\t<IDs, space-separated, or *>\t
//                                      <created>\t<last use|->" per token
//   "token revoke NAME"            -> "revoked\t<name>"
// IDs as ShownId writes them, times in seconds since 1970; a refusal is "error\t<why>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/admin/admin_socket.h"
#include "regserver/api/tokens.h"
#include "regserver/audit/audit_log.h"
#include "regserver/core/log.h"

namespace vantoro::regserver {

// Token changes go to `audit` as well, when there is one.
AdminCommands TokenCommands(Tokens& tokens, Log& log, AuditLog* audit = nullptr);

// The commands' exit status: 0 done, 1 refused or the server cannot be asked.
int RunTokenAddCommand(const std::string& socketPath, const std::string& name, bool readOnly,
                       const std::vector<std::string>& machines);
int RunTokenListCommand(const std::string& socketPath);
int RunTokenRevokeCommand(const std::string& socketPath, const std::string& name);

}  // namespace vantoro::regserver
