// vantoro-regserver: a registration server for VantoroSample clients.
//
// Commands: "serve" (the default when the first argument is an option), "list", "wake",
// "token" and "schedule" (which ask a running server through its admin socket), "operator"
// (which writes the database itself), "passwd" and "init-tls". Where the database and admin
// socket are comes from the settings file all of them read (commands/settings.h), so the
// operator's commands act on the service's files from any folder. The table of commands is
// commands/command_table.h; serving is commands/serve.h.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "regserver/commands/command_table.h"
#include "regserver/commands/messages.h"

#ifndef VANTORO_VERSION
#define VANTORO_VERSION "unknown"
#endif

using namespace vantoro::regserver;

int main(int argc, char** argv) {
    CLI::App app{"vantoro-regserver: the registration server for VantoroSample clients",
                 "vantoro-regserver"};
    app.set_version_flag("--version", std::string("vantoro-regserver ") + VANTORO_VERSION);
    app.require_subcommand(1, 1);
    // `COMMAND --version` reaches the version flag too; the commands made below inherit it,
    // and the help that shows their own commands' options.
    app.fallthrough();
    UseExpandedHelp(app);
    CommandTable table;
    std::string error;
    if (!AddCommands(app, table, error)) {
        return Fail(error);
    }

    // Bare options mean "serve", as before there were commands.
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool topLevel =
        !args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
    if (args.empty() || (!topLevel && args[0].starts_with("-"))) {
        args.insert(args.begin(), "serve");
    } else if (!topLevel &&
               app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == args[0]; })
                   .empty()) {
        std::fprintf(stderr,
                     "vantoro-regserver: unknown command %s\nRun with --help for more "
                     "information.\n",
                     args[0].c_str());
        return 2;
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes a vector back to front
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        // The top help shows every command's options, serve's above all.
        if (topLevel) {
            std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
            return 0;
        }
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return RunChosenCommand(table);
}
