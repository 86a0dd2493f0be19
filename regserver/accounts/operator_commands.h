// `vantoro-regserver operator add|remove|passwd|list|totp`: the console's operators, written
// to the operator store in the database file directly. The server reads an operator at each
// login, so nothing needs telling, the password is hashed here and never crosses a socket,
// and the first operator can be made before the server ever runs.
#pragma once

#include <string>

namespace vantoro::regserver {

enum class OperatorAction { Add, Remove, Passwd, List, Totp, TotpOff };

// Returns the process exit code; results on stdout, messages on stderr. A non-empty
// `conninfo` names the servers' PostgreSQL database, used instead of the file.
int RunOperatorCommand(const std::string& dbPath, const std::string& conninfo,
                       OperatorAction action, const std::string& name);

}  // namespace vantoro::regserver
