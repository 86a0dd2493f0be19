// How a command ends with a message, and the facts its messages name: the database the
// settings file names, the command that sets the console's password, who runs the process.
#pragma once

#include <string>

#include "regserver/commands/command_line.h"

namespace vantoro::regserver {

// Prints "vantoro-regserver: <message>" to standard error; the exit status 1.
int Fail(const std::string& message);

// The database the settings file names (or the built-in default): hints leave out --db
// only for that one.
std::string& DefaultDatabase();

// The exact command line of `command` (e.g. "passwd") acting on the database `db`.
std::string DatabaseCommand(const std::string& command, const std::string& db);

// The command that adds a console operator to the store this server uses.
std::string OperatorAddCommand(const ServeOptions& o);

// Who this process runs as, for messages about files it may not open.
std::string CurrentUser();

}  // namespace vantoro::regserver
