// The program's commands as one table: every command's options and the subcommand that
// chose it (AddCommands), and the one that was chosen run (RunChosenCommand). A new command
// is its options here, an Add...Commands call and a branch in RunChosenCommand.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "regserver/api/token_commands.h"
#include "regserver/commands/command_line.h"
#include "regserver/schedule/schedule_commands.h"

namespace vantoro::regserver {

struct CommandTable {
    ServeOptions serve;
    CLI::App* serveCommand = nullptr;
    // list, wake, token and schedule ask a running server through its admin socket.
    std::string socketPath;
    std::string wakeId;
    std::string historyId;
    CLI::App* list = nullptr;
    CLI::App* wake = nullptr;
    TokenCommandOptions token;
    ScheduleCommandOptions schedule;
    // passwd and operator write the database's side themselves.
    std::string passwdDb;
    CLI::App* passwd = nullptr;
    OperatorCommandOptions operators;
    std::string tlsDir;
    std::vector<std::string> tlsNames;
    CLI::App* initTls = nullptr;
};

// Reads the settings file (defaults of --db and --admin-socket) and adds every command to
// `app`; false with `error` filled when the settings file cannot be read.
bool AddCommands(CLI::App& app, CommandTable& t, std::string& error);

// Runs the command `app` parsed; its exit status.
int RunChosenCommand(CommandTable& t);

}  // namespace vantoro::regserver
