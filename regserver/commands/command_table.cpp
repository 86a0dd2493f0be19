/*
 * Builds the program's command tree and runs whichever subcommand CLI11 marked as parsed.
 * AddCommands must run before parsing: it reads the settings file, points DefaultDatabase at the
 * file's db, copies that default and the admin socket into each command's fields, and registers
 * every subcommand with those fields as its targets. After parsing, RunChosenCommand checks the
 * subcommands in a fixed order and returns the matching runner's exit status. The passwd and
 * operator commands, when run as root, hand the files they create to the database folder's owner.
 */
#include "regserver/commands/command_table.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "regserver/accounts/operator_commands.h"
#include "regserver/accounts/password.h"
#include "regserver/admin/admin_client.h"
#include "regserver/certs/init_tls_command.h"
#include "regserver/commands/messages.h"
#include "regserver/commands/privileges.h"
#include "regserver/commands/serve.h"
#include "regserver/commands/settings.h"
#include "regserver/core/folders.h"
#include "regserver/history/history_commands.h"

namespace vantoro::regserver {
namespace {

// `operator ...`: a database made here by root goes to its folder's owner, the server's user.
// With PostgreSQL the operators are the servers' shared rows and no file is made.
int OperatorCommand(OperatorCommandOptions& o, OperatorAction action) {
    ::umask(077);
    std::string error;
    // A non-empty o.store after this means PostgreSQL, and every file step below is skipped.
    if (!ResolveOperatorStore(o, error)) {
        return Fail(error);
    }
    if (!o.store.empty()) {
        return RunOperatorCommand(o.dbPath, o.store, action, o.name);
    }
    if (!MakeDatabaseFolder(o.dbPath, error)) {
        return Fail(error);
    }
    std::error_code ignored;
    // This is checked before the command runs so that only a file this call created changes owner.
    // For example, root running operator add on a new path: existed is false, the file appears,
    // and it goes to the folder's owner.
    const bool existed = std::filesystem::exists(o.dbPath, ignored);
    // The empty store argument selects the database file.
    const int status = RunOperatorCommand(o.dbPath, {}, action, o.name);
    // A failed hand-over returns 1 even when the operator change itself succeeded.
    if (!existed && HasRootUid() && std::filesystem::exists(o.dbPath, ignored) &&
        !GiveToFolderOwner(o.dbPath, error)) {
        return Fail(error);
    }
    return status;
}

}  // namespace

bool AddCommands(CLI::App& app, CommandTable& t, std::string& error) {
    const std::string settingsPath = SettingsPath();
    // A settings file that cannot be read stops the function before any command is added, with
    // error left as ReadSettings filled it.
    const std::optional<Settings> settings = ReadSettings(settingsPath, error);
    if (!settings) {
        return false;
    }
    if (!settings->db.empty()) {
        // This sets the process-wide default, so DatabaseCommand's hints leave out --db for
        // exactly the path the settings file names.
        DefaultDatabase() = settings->db;
    }
    // Each command copies the default now, and the help text quotes that copy; --db replaces it
    // only when given.
    t.serve.dbPath = DefaultDatabase();
    if (!settings->adminSocket.empty()) {
        t.serve.adminSocket = settings->adminSocket;
    }
    t.serveCommand = app.add_subcommand("serve", "serve HTTPS registrations (the default)");
    AddServeOptions(*t.serveCommand, t.serve);
    // The client commands share one path, seeded from serve's admin socket before they bind it.
    t.socketPath = t.serve.adminSocket;
    AddClientCommands(app, t.socketPath, t.wakeId, t.list, t.wake);
    AddTokenCommands(app, t.socketPath, t.token);
    AddScheduleCommands(app, t.socketPath, t.schedule);
    // AddClientCommands has just set t.list, which is dereferenced here, so the order of these
    // calls matters.
    AddHistoryOption(*t.list, t.historyId);
    t.passwdDb = DefaultDatabase();
    t.passwd = app.add_subcommand(
        "passwd",
        "set the web console's password (asked twice on a terminal, else one line of "
        "standard input); kept as an Argon2id hash in admin-password beside the database");
    t.passwd->add_option("--db", t.passwdDb, "the server's database (default " + t.passwdDb + ")");
    t.operators.dbPath = DefaultDatabase();
    AddOperatorCommands(app, t.operators);
    // By default init-tls writes its files into the settings file's folder.
    t.tlsDir = DirectoryOf(settingsPath);
    t.initTls = app.add_subcommand(
        "init-tls",
        "make a local CA and a server certificate for getting started: ca.pem (for clients to "
        "trust, readable by all), server.pem and server.key (root's, mode 0600) in --dir; an "
        "existing CA there is kept");
    t.initTls->add_option("--name", t.tlsNames, "a name the certificate is for (repeat)")
        ->required();
    t.initTls->add_option("--dir", t.tlsDir, "where the files go (default " + t.tlsDir + ")");
    app.footer(
        "Defaults of --db and --admin-socket come from " + settingsPath +
        " when it exists (db = PATH, admin-socket = PATH).\n\n"
        "Exit status:\n  0 when the command did what it was asked (serve: stopped by SIGTERM "
        "or SIGINT), and after --help or --version; 1 when it could not (a server it "
        "cannot reach, a file it cannot read or write, a refusal); 2 for a usage error.");
    return true;
}

int RunChosenCommand(CommandTable& t) {
    if (t.serveCommand->parsed()) {
        // These are read from CLI11's counts after parsing because a value alone cannot show it
        // was given. A requested admin socket that fails to open stops serving, and an explicit
        // persist interval is kept on a shared database.
        t.serve.adminSocketGiven = t.serveCommand->count("--admin-socket") > 0;
        t.serve.persistGiven = t.serveCommand->count("--persist-interval") > 0;
        return Serve(t.serve);
    }
    if (t.list->parsed()) {
        // A non-empty --history turns list into one machine's wake history.
        if (!t.historyId.empty()) {
            return RunHistoryCommand(t.socketPath, t.historyId);
        }
        return RunListCommand(t.socketPath);
    }
    if (t.wake->parsed()) {
        return RunWakeCommand(t.socketPath, t.wakeId);
    }
    if (t.token.add->parsed()) {
        return RunTokenAddCommand(t.socketPath, t.token.name, t.token.readOnly, t.token.machines);
    }
    if (t.token.list->parsed()) {
        return RunTokenListCommand(t.socketPath);
    }
    if (t.token.revoke->parsed()) {
        return RunTokenRevokeCommand(t.socketPath, t.token.name);
    }
    if (t.operators.list->parsed()) {
        return OperatorCommand(t.operators, OperatorAction::List);
    }
    if (t.operators.add->parsed()) {
        return OperatorCommand(t.operators, OperatorAction::Add);
    }
    if (t.operators.remove->parsed()) {
        return OperatorCommand(t.operators, OperatorAction::Remove);
    }
    if (t.operators.passwd->parsed()) {
        return OperatorCommand(t.operators, OperatorAction::Passwd);
    }
    if (t.operators.totp->parsed()) {
        // --off selects turning TOTP off instead of setting it up.
        return OperatorCommand(t.operators,
                               t.operators.off ? OperatorAction::TotpOff : OperatorAction::Totp);
    }
    if (t.schedule.add->parsed()) {
        return RunScheduleAddCommand(t.socketPath, t.schedule.id, t.schedule.days, t.schedule.at,
                                     t.schedule.zone);
    }
    if (t.schedule.list->parsed()) {
        return RunScheduleListCommand(t.socketPath, t.schedule.id);
    }
    if (t.schedule.remove->parsed()) {
        return RunScheduleRemoveCommand(t.socketPath, t.schedule.id);
    }
    if (t.passwd->parsed()) {
        std::string error;
        ::umask(077);
        if (!MakeDatabaseFolder(t.passwdDb, error)) {
            return Fail(error);
        }
        const int status = RunPasswd(t.passwdDb);
        // Root sets it for the server: the file goes to the database folder's owner.
        if (status == 0 && HasRootUid() && !GiveToFolderOwner(PasswordFileFor(t.passwdDb), error)) {
            return Fail(error);
        }
        return status;
    }
    if (t.initTls->parsed()) {
        std::string error;
        if (!RunInitTls(t.tlsDir, t.tlsNames, error)) {
            return Fail(error);
        }
        return 0;
    }
    // This is reached when no subcommand was parsed, and returns the usage-error status that the
    // footer describes.
    return 2;
}

}  // namespace vantoro::regserver
