// vantoro-regserver: a registration server for VantoroSample clients.
//
// Commands: "serve" (the default when the first argument is an option), "list", "wake",
// "token" and "schedule" (which ask a running server through its admin socket), "operator"
// (which writes the database itself), "passwd" and "init-tls". Where the database and admin
// socket are comes from the settings file all of them read (settings.h), so the operator's
// commands act on the service's files from any folder. A new command is one more
// Add...Command function and a line in main().
//
// Serving runs in three phases, each a function of its own: privileged set-up (bind, read
// the key, make the admin socket's folder), the privilege drop, then unprivileged serving
// (database, rendezvous, admin socket, web console, signals).
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/accounts/accounts.h"
#include "regserver/accounts/operator_commands.h"
#include "regserver/accounts/password.h"
#include "regserver/admin/admin_client.h"
#include "regserver/admin/admin_socket.h"
#include "regserver/api/api.h"
#include "regserver/api/token_commands.h"
#include "regserver/api/tokens.h"
#include "regserver/audit/audit_log.h"
#include "regserver/certs/self_signed.h"
#include "regserver/commands/command_line.h"
#include "regserver/commands/privileges.h"
#include "regserver/commands/settings.h"
#include "regserver/console/https_mount.h"
#include "regserver/core/folders.h"
#include "regserver/core/log.h"
#include "regserver/history/history_commands.h"
#include "regserver/history/wake_history.h"
#include "regserver/history/watched_store.h"
#include "regserver/https/server.h"
#include "regserver/pg/operator_store_pg.h"
#include "regserver/pg/pg_store.h"
#include "regserver/pg/wake_routing.h"
#include "regserver/rendezvous/machine_lists.h"
#include "regserver/rendezvous/rendezvous.h"
#include "regserver/schedule/schedule_commands.h"
#include "regserver/schedule/schedule_ports.h"
#include "regserver/schedule/scheduler.h"
#include "regserver/store/operator_store_sqlite.h"
#include "regserver/store/registration_store.h"

#ifndef VANTORO_VERSION
#define VANTORO_VERSION "unknown"
#endif

namespace {

using namespace vantoro::regserver;

// Last-seen times on a shared database, unless --persist-interval says otherwise.
constexpr std::chrono::seconds kSharedPersistInterval{5};

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantoro-regserver: %s\n", message.c_str());
    return 1;
}

// The database the settings file names (or the built-in default): hints leave out --db
// only for that one.
std::string& DefaultDatabase() {
    static std::string db = kDefaultDatabase;
    return db;
}

// The exact command that sets the console's password for `db`.
std::string PasswdCommand(const std::string& db) {
    if (db == DefaultDatabase() && db.starts_with('/')) {
        return "vantoro-regserver passwd";
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(db, ec);
    return "vantoro-regserver passwd --db " + (ec ? db : absolute.string());
}

// Who this process runs as, for messages about files it may not open.
std::string CurrentUser() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(::geteuid());
}

// Gives `path` to the owner of its folder: files root makes for the server (its password)
// must be the server's user's, whoever runs the command.
bool GiveToFolderOwner(const std::string& path, std::string& error) {
    const std::string dir = DirectoryOf(path);
    struct stat folder {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0 ||
        ::chown(path.c_str(), folder.st_uid, folder.st_gid) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The database's folder, made private when missing.
bool MakeDatabaseFolder(const std::string& dbPath, std::string& error) {
    if (!MakePrivateFolders(DirectoryOf(dbPath), error)) {
        error = "cannot create the directory " + error;
        return false;
    }
    return true;
}

// Runs `f` on the event loop and waits for it: the rendezvous and the admin socket are
// started and stopped on the loop they live on.
template <typename F>
auto OnLoop(boost::asio::io_context& io, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, std::move(task));
    return result.get();
}

// Phase one, still privileged: everything that needs root (binding a low port, reading a
// key only root may read, making the admin socket's folder under /run). 0, or the exit
// status.
int SetUpPrivileged(ServeOptions& o, Log& log, RegServer& server, sigset_t& signals) {
    ServerConfig& config = o.config;
    std::string error;
    // Root only long enough to bind and read the key.
    if (HasRootUid() && o.user.empty()) {
        return Fail(
            "refusing to run as root: give --user NAME to drop to after binding, or start it "
            "as an unprivileged user with CAP_NET_BIND_SERVICE");
    }
    ::umask(077);
    // Each connection is a descriptor; the usual soft limit of 1024 is far below the cap.
    rlimit openFiles{};
    if (::getrlimit(RLIMIT_NOFILE, &openFiles) == 0 && openFiles.rlim_cur < openFiles.rlim_max) {
        openFiles.rlim_cur = openFiles.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &openFiles);
    }
    if (!o.logPath.empty() && !log.OpenFile(o.logPath, error)) {
        return Fail(error);
    }
    // The log belongs to the user the server becomes: SIGHUP reopens it after the drop.
    if (!o.logPath.empty() && HasRootUid() && !o.user.empty()) {
        const passwd* pw = ::getpwnam(o.user.c_str());
        if (pw && !log.GiveTo(pw->pw_uid, pw->pw_gid, error)) {
            return Fail(error);
        }
    }
    if (!o.selfSignedDir.empty()) {
        SelfSignedFiles files;
        // The CA's folder and ca.pem must stay readable by local clients.
        ::umask(022);
        const bool made = MakeSelfSigned(o.selfSignedDir, o.names, files, error);
        ::umask(077);
        if (!made) {
            return Fail(error);
        }
        config.certFile = files.serverCert;
        config.keyFile = files.serverKey;
        std::printf("CA file clients must trust: %s\n", files.caCert.c_str());
        std::fflush(stdout);
    } else if (!CheckPrivateFile(config.keyFile, error)) {
        return Fail(error);
    }
    // Like the key, the file with the database's password may be root's alone.
    if (!o.storeFile.empty() && !ReadStoreFile(o.storeFile, o.store, error)) {
        return Fail(error);
    }

    // SIGTERM, SIGINT and SIGHUP are taken by sigwait, never by a loop thread.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!server.Listen(config, error)) {
        return Fail(error);
    }
    // A missing admin socket directory is made while still root and handed to the user
    // the server becomes, who then creates the socket in it. An existing one is left as
    // it is: never hand over a directory the server did not make.
    const std::string adminDir = DirectoryOf(o.adminSocket);
    struct stat adminDirStat {};
    if (!o.user.empty() && HasRootUid() && !adminDir.empty() &&
        ::stat(adminDir.c_str(), &adminDirStat) != 0 && errno == ENOENT) {
        const passwd* pw = ::getpwnam(o.user.c_str());
        if (pw && MakePrivateFolders(adminDir, error) &&
            ::chown(adminDir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return Fail(adminDir + ": " + std::strerror(errno));
        }
    }
    // Likewise the database's missing folders (where the user may not make them, as under
    // /var/lib): made now, as root, each for the user the server becomes.
    const passwd* pw = o.user.empty() || !HasRootUid() ? nullptr : ::getpwnam(o.user.c_str());
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path dir = DirectoryOf(o.dbPath);
         pw && !dir.empty() && dir != dir.root_path() && !std::filesystem::exists(dir, ec);
         dir = dir.parent_path()) {
        missing.push_back(dir);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        if ((::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) ||
            ::chown(dir->c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return Fail(dir->string() + ": " + std::strerror(errno));
        }
    }
    return 0;
}

// Phase three, as the unprivileged user: the database, the rendezvous, the admin socket
// and the web console, then serving until a signal says stop.
// The console's side of the operators: logins checked against the store, and wakes and
// audit lines under the logged-in operator's name.
template <typename WakeFor>
OperatorPorts ConsoleOperatorPorts(OperatorStore& operators, AuditLog& audit,
                                   const WakeFor& wakeFor) {
    OperatorPorts ports;
    ports.checkLogin = [&operators](const std::string& name, const std::string& password,
                                    const std::string& code) {
        return CheckLogin(operators, name, password, code,
                          static_cast<std::int64_t>(std::time(nullptr)));
    };
    ports.operatorExists = [&operators](const std::string& name) {
        return name.empty() ? !operators.Operators().empty()
                            : operators.FindOperator(name).has_value();
    };
    ports.wakeAs = [&wakeFor](const std::string& id, const std::string& name) {
        return wakeFor(id, {"operator", name});
    };
    ports.auditAs = [&audit](const std::string& name, const std::string& action,
                             const std::string& detail) {
        audit.Record("operator " + name, action, detail);
    };
    return ports;
}

// `operator ...`: a database made here by root goes to its folder's owner, the server's user.
// With PostgreSQL the operators are the servers' shared rows and no file is made.
int OperatorCommand(OperatorCommandOptions& o, OperatorAction action) {
    ::umask(077);
    std::string error;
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
    const bool existed = std::filesystem::exists(o.dbPath, ignored);
    const int status = RunOperatorCommand(o.dbPath, {}, action, o.name);
    if (!existed && HasRootUid() && std::filesystem::exists(o.dbPath, ignored) &&
        !GiveToFolderOwner(o.dbPath, error)) {
        return Fail(error);
    }
    return status;
}

int ServeUnprivileged(ServeOptions& o, const RendezvousConfig& rendezvousConfig, Log& log,
                      RegServer& server, const sigset_t& signals) {
    const ServerConfig& config = o.config;
    std::string error;
    // The database and its journal hold every wake pattern: the owner's alone. With
    // PostgreSQL the folder still holds the web console's password.
    if (!MakeDatabaseFolder(o.dbPath, error)) {
        return Fail(error + " (running as user " + CurrentUser() + ")");
    }
    std::unique_ptr<MachineStore> store;
    PgStore* shared = nullptr;  // with PostgreSQL: the fence among the servers
    std::string database = o.dbPath;
    if (!o.store.empty()) {
        // The connection string may hold a password: never logged.
        database = "in PostgreSQL";
        std::unique_ptr<PgStore> pg = PgStore::Open(o.store, error);
        if (!pg) {
            return Fail("cannot open the PostgreSQL database: " + error);
        }
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        PgStore::PeerOptions peers;
        peers.lease = std::chrono::seconds(o.peerLeaseSeconds);
        peers.name = std::string(host) + " pid " + std::to_string(::getpid());
        peers.udpEndpoint = rendezvousConfig.listen.address().to_string() + ":" +
                            std::to_string(rendezvousConfig.listen.port());
        peers.log = [&log](const std::string& line) { log.Write(line); };
        pg->SetPeerOptions(std::move(peers));
        shared = pg.get();
        store = std::move(pg);
    } else {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (!CheckPrivateFile(o.dbPath + suffix, error)) {
                return Fail(error);
            }
        }
        auto sqlite = RegistrationStore::Open(o.dbPath, error);
        if (!sqlite) {
            return Fail("cannot open the database " + o.dbPath + ": " + error +
                        " (running as user " + CurrentUser() + ")");
        }
        store = std::make_unique<RegistrationStore>(std::move(*sqlite));
    }
    // The operator's side lives next to the machines, over a connection of its own: in
    // the same file, or in the same PostgreSQL database every server shares.
    std::unique_ptr<OperatorStore> operators;
    if (!o.store.empty()) {
        operators = PgOperatorStore::Open(o.store, error);
        if (!operators) {
            return Fail("cannot open the PostgreSQL database: " + error);
        }
    } else {
        auto sqlite = SqliteOperatorStore::Open(o.dbPath, error);
        if (!sqlite) {
            return Fail("cannot open the database " + o.dbPath + ": " + error +
                        " (running as user " + CurrentUser() + ")");
        }
        operators = std::make_unique<SqliteOperatorStore>(std::move(*sqlite));
    }
    Tokens tokens(*operators);
    // Other servers add and revoke tokens in the shared database.
    tokens.ReadThrough(!o.store.empty());
    tokens.Load();
    // Every wake is kept with its proof; a machine's return shows in the store's changes.
    WakeHistory history(*operators, server.Io(), log);
    AuditLog audit(*operators, log);
    audit.Prune(std::chrono::hours(24 * 365));
    WatchedStore machines(*store, [&history](const std::string& id, const std::string& how) {
        history.Returned(id, how);
    });
    // UDP and the admin socket share the HTTPS server's event loop; the rendezvous
    // follows every change of the store through its change notices.
    Rendezvous rendezvous(server.Io(), machines);
    AdminSocket admin(server.Io(), rendezvous);
    // With other servers: a wake leaves from the one that heard the machine last.
    std::unique_ptr<WakeRouter> router;
    // Every list (the admin socket's, the API's, the console's) a page at a time, a few at
    // once; with other servers each page carries their keep-alives from the same rows.
    const auto lists =
        std::make_shared<MachineLists>([&](const std::string& from, std::size_t limit) {
            const std::vector<StoredRegistration> rows = machines.Page(from, limit);
            ListPage page{rendezvous.Statuses(rows), NextPageFrom(rows, limit)};
            if (router) {
                router->MergeStored(page.machines, rows);
            }
            return page;
        });
    // Every wake, whoever asks, goes through here: the history and the audit log.
    const auto wakeFor = [&](const std::string& id, const Requester& who) {
        const WakeOutcome outcome = router ? router->Wake(id, who.by, who.who)
                                           : history.Wake(id, who, [&](const std::string& which) {
                                                 return rendezvous.Wake(which);
                                             });
        audit.Record(who.by + " " + who.who, "wake", outcome.message);
        return outcome;
    };
    admin.AddCommands(TokenCommands(tokens, log, &audit));
    admin.AddCommands(HistoryCommands(history));
    // Timed wakes take the same path as everyone else's, asked for by "schedule N".
    Scheduler scheduler(*operators, server.Io(), log, audit, wakeFor);
    admin.AddCommands(ScheduleCommands(scheduler));
    admin.RouteWakes([&](const std::string& id) {
        return wakeFor(id, {"operator", "command line"});
    });
    admin.RouteList(lists);
    RendezvousConfig logged = rendezvousConfig;
    if (shared && !o.persistGiven) {
        // The other servers list and route wakes by these times: a few seconds old at
        // most, against a reachable window of a minute.
        logged.persistInterval = std::min(logged.persistInterval, kSharedPersistInterval);
    }
    logged.log = [&log](const std::string& line) { log.Write(line); };
    if (shared != nullptr) {
        logged.acting = [shared] { return shared->Acting(); };
    }
    logged.wakeSent = [&history](const std::string& id, const UdpEndpoint&) {
        history.DatagramSent(id);
    };
    if (!rendezvous.Start(logged, error)) {
        return Fail(error);
    }
    if (shared) {
        WakeRouterPorts ports;
        ports.status = [&rendezvous](const std::string& id) { return rendezvous.Status(id); };
        ports.record = [&history](const std::string& id, const std::string& by,
                                  const std::string& who, const WakeRouterPorts::Send& send) {
            return history.Wake(id, {by, who}, send);
        };
        ports.sendHere = [&rendezvous](const std::string& id) { return rendezvous.Wake(id); };
        ports.reachableWindow = logged.reachableWindow;
        ports.log = logged.log;
        router = WakeRouter::Open(o.store, MakeServerName(rendezvous.LocalEndpoint()),
                                  std::move(ports), error);
        if (!router) {
            return Fail("cannot open the PostgreSQL database: " + error);
        }
        shared->SetSeenBy(router->Name());
        shared->SetWakeNotice([&router](const std::string& payload) { router->Notice(payload); });
    }
    // A socket asked for must be there; without one asked for, the server still serves
    // its machines, only list and wake have nowhere to ask.
    bool adminOpen = admin.Start(o.adminSocket, error);
    if (!adminOpen && o.adminSocketGiven) {
        return Fail(error);
    }
    const std::string adminProblem = adminOpen ? std::string() : error;
    // The web console: without a password file it only says how to set one; a file others
    // could read stops the start.
    std::optional<std::string> passwordHash;
    const std::string passwordFile = PasswordFileFor(o.dbPath);
    std::error_code statError;
    if (std::filesystem::symlink_status(passwordFile, statError).type() !=
        std::filesystem::file_type::not_found) {
        passwordHash = ReadPasswordFile(passwordFile, error);
        if (!passwordHash) {
            // The reader's own hint cannot know the database: ours names it.
            const std::string_view generic = " (set it with: vantoro-regserver passwd)";
            if (error.ends_with(generic)) {
                error.resize(error.size() - generic.size());
            }
            return Fail(error + " (running as user " + CurrentUser() +
                        "; set it with: " + PasswdCommand(o.dbPath) + ")");
        }
    } else {
        log.Write("web console: no password yet (" + passwordFile +
                  "); set one with: " + PasswdCommand(o.dbPath));
    }
    // Operators: the one console password of earlier versions becomes the operator "admin".
    if (passwordHash) {
        std::string importError;
        if (ImportConsolePassword(*operators, *passwordHash,
                                  static_cast<std::int64_t>(std::time(nullptr)), importError)) {
            log.Write("web console: the password in " + passwordFile +
                      " is now the operator admin's (the file is kept and no longer used)");
        } else if (!importError.empty()) {
            return Fail("cannot add the operator admin: " + importError);
        }
    }
    AdminPorts consolePorts;
    consolePorts.machines = [lists](const std::string& prefix, std::size_t page) {
        return SelectMachines(*lists, prefix, page);
    };
    // One password today: its holder is the operator "admin".
    consolePorts.wake = [&](const std::string& id) { return wakeFor(id, {"operator", "admin"}); };
    consolePorts.audit = [&audit](const std::string& action, const std::string& detail) {
        audit.Record("operator admin", action, detail);
    };
    consolePorts.auditLog = [&audit] { return audit.Latest(); };
    consolePorts.wallClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    consolePorts.steadyClock = [] { return std::chrono::steady_clock::now(); };
    consolePorts.history = [&history](const std::string& id) { return HistoryRows(history, id); };
    AddSchedulePorts(consolePorts, scheduler);
    AdminSite console(server, std::move(passwordHash), log, std::move(consolePorts));
    console.UseOperators(ConsoleOperatorPorts(*operators, audit, wakeFor));
    if (!console.Mount(server)) {
        return Fail("the web console could not be put under /admin/");
    }
    // API requests are answered here: tokens and lists read the stores, and a wake may
    // wait for another server.
    boost::asio::thread_pool apiWorkers(4);
    ApiPorts apiPorts;
    apiPorts.lists = lists;
    apiPorts.workers = apiWorkers.get_executor();
    apiPorts.wake = [&](const std::string& id, const std::string& token) {
        return wakeFor(id, {"token", token});
    };
    apiPorts.history = &history;
    ApiSite api(tokens, log, std::move(apiPorts), o.api);
    if (!api.Mount(server)) {
        return Fail("the API could not be put under /api/");
    }
    if (!server.Serve(machines, error)) {
        return Fail(error);
    }

    OnLoop(server.Io(), [&] {
        history.StartPruning();
        scheduler.Start();
        return true;
    });
    log.Write("listening on https://" + config.host + ":" + std::to_string(server.Port()) +
              "/wowinfo.php (TLS 1.2 or newer), database " + database);
    const UdpEndpoint udpBound = rendezvous.LocalEndpoint();
    log.Write("rendezvous on udp " + udpBound.address().to_string() + ":" +
              std::to_string(udpBound.port()) +
              (adminOpen ? ", admin socket " + o.adminSocket : std::string()));
    if (router) {
        log.Write("keep-alives and wakes shared with the other servers as " + router->Name());
    }
    if (!adminOpen) {
        log.Write("no admin socket (" + adminProblem + "); list and wake cannot reach this server");
    }
    if (!o.portFile.empty()) {
        const std::string tmp = o.portFile + ".tmp";
        std::ofstream(tmp) << server.Port() << '\n' << udpBound.port() << '\n';
        std::rename(tmp.c_str(), o.portFile.c_str());
    }
    for (;;) {
        int signalNumber = 0;
        sigwait(&signals, &signalNumber);
        if (signalNumber == SIGHUP) {
            if (log.Reopen(error)) {
                log.Write("log reopened on SIGHUP");
            } else {
                log.Write("SIGHUP: " + error + "; the old log file stays in use");
            }
            continue;
        }
        log.Write(std::string("stopping on ") + strsignal(signalNumber));
        break;
    }
    // The last keep-alive times reach the store before the loop ends.
    if (shared) {
        shared->SetWakeNotice({});
        router->Stop();
    }
    OnLoop(server.Io(), [&] {
        rendezvous.Stop();
        admin.Stop();
        history.Stop();
        scheduler.Stop();
        return true;
    });
    server.Stop();
    return 0;
}

int Serve(ServeOptions& o) {
    RendezvousConfig rendezvousConfig;
    std::string error;
    if (!ResolveServeOptions(o, rendezvousConfig, error)) {
        std::fprintf(stderr, "vantoro-regserver: %s\n", error.c_str());
        return 2;
    }
    Log log;
    RegServer server(log);
    sigset_t signals;
    if (const int failed = SetUpPrivileged(o, log, server, signals); failed != 0) {
        return failed;
    }
    // Phase two: root is given up for good before anything a client sends is read.
    if (!o.user.empty() && !DropPrivileges(o.user, error)) {
        return Fail(error);
    }
    return ServeUnprivileged(o, rendezvousConfig, log, server, signals);
}

// A certificate for getting started: a local CA and a server certificate for `names` in
// `dir` (where the unit loads them from). The CA's certificate is for every local user to
// read; the keys are root's, which systemd hands to the service as credentials.
int RunInitTls(const std::string& dir, const std::vector<std::string>& names) {
    ::umask(022);
    SelfSignedFiles files;
    std::string error;
    if (!MakeSelfSigned(dir, names, files, error)) {
        return Fail(error);
    }
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    std::printf("certificate: %s (for %s)\nkey:         %s (mode 0600)\nclients must trust: %s\n",
                files.serverCert.c_str(), list.c_str(), files.serverKey.c_str(),
                files.caCert.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vantoro-regserver: the registration server for VantoroSample clients",
                 "vantoro-regserver"};
    app.set_version_flag("--version", std::string("vantoro-regserver ") + VANTORO_VERSION);
    app.require_subcommand(1, 1);
    std::string error;
    const std::string settingsPath = SettingsPath();
    const std::optional<Settings> settings = ReadSettings(settingsPath, error);
    if (!settings) {
        return Fail(error);
    }
    if (!settings->db.empty()) {
        DefaultDatabase() = settings->db;
    }
    ServeOptions serveOptions;
    serveOptions.dbPath = DefaultDatabase();
    if (!settings->adminSocket.empty()) {
        serveOptions.adminSocket = settings->adminSocket;
    }
    CLI::App* serve = app.add_subcommand("serve", "serve HTTPS registrations (the default)");
    AddServeOptions(*serve, serveOptions);
    std::string socketPath = serveOptions.adminSocket;
    std::string wakeId;
    CLI::App* list = nullptr;
    CLI::App* wake = nullptr;
    AddClientCommands(app, socketPath, wakeId, list, wake);
    TokenCommandOptions tokenOptions;
    AddTokenCommands(app, socketPath, tokenOptions);
    ScheduleCommandOptions scheduleOptions;
    AddScheduleCommands(app, socketPath, scheduleOptions);
    std::string historyId;
    AddHistoryOption(*list, historyId);
    std::string passwdDb = DefaultDatabase();
    CLI::App* passwd = app.add_subcommand(
        "passwd",
        "set the web console's password (asked twice on a terminal, else one line of "
        "standard input); kept as an Argon2id hash in admin-password beside the database");
    passwd->add_option("--db", passwdDb, "the server's database (default " + passwdDb + ")");
    OperatorCommandOptions operatorOptions;
    operatorOptions.dbPath = DefaultDatabase();
    AddOperatorCommands(app, operatorOptions);
    std::string tlsDir = DirectoryOf(settingsPath);
    std::vector<std::string> tlsNames;
    CLI::App* initTls = app.add_subcommand(
        "init-tls",
        "make a local CA and a server certificate for getting started: ca.pem (for clients to "
        "trust, readable by all), server.pem and server.key (root's, mode 0600) in --dir; an "
        "existing CA there is kept");
    initTls->add_option("--name", tlsNames, "a name the certificate is for (repeat)")->required();
    initTls->add_option("--dir", tlsDir, "where the files go (default " + tlsDir + ")");
    app.footer("Defaults of --db and --admin-socket come from " + settingsPath +
               " when it exists (db = PATH, admin-socket = PATH).");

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
    if (serve->parsed()) {
        serveOptions.adminSocketGiven = serve->count("--admin-socket") > 0;
        serveOptions.persistGiven = serve->count("--persist-interval") > 0;
        return Serve(serveOptions);
    }
    if (list->parsed()) {
        if (!historyId.empty()) {
            return RunHistoryCommand(socketPath, historyId);
        }
        return RunListCommand(socketPath);
    }
    if (wake->parsed()) {
        return RunWakeCommand(socketPath, wakeId);
    }
    if (tokenOptions.add->parsed()) {
        return RunTokenAddCommand(socketPath, tokenOptions.name, tokenOptions.readOnly,
                                  tokenOptions.machines);
    }
    if (tokenOptions.list->parsed()) {
        return RunTokenListCommand(socketPath);
    }
    if (tokenOptions.revoke->parsed()) {
        return RunTokenRevokeCommand(socketPath, tokenOptions.name);
    }
    if (operatorOptions.list->parsed()) {
        return OperatorCommand(operatorOptions, OperatorAction::List);
    }
    if (operatorOptions.add->parsed()) {
        return OperatorCommand(operatorOptions, OperatorAction::Add);
    }
    if (operatorOptions.remove->parsed()) {
        return OperatorCommand(operatorOptions, OperatorAction::Remove);
    }
    if (operatorOptions.passwd->parsed()) {
        return OperatorCommand(operatorOptions, OperatorAction::Passwd);
    }
    if (operatorOptions.totp->parsed()) {
        return OperatorCommand(
            operatorOptions, operatorOptions.off ? OperatorAction::TotpOff : OperatorAction::Totp);
    }
    if (scheduleOptions.add->parsed()) {
        return RunScheduleAddCommand(socketPath, scheduleOptions.id, scheduleOptions.days,
                                     scheduleOptions.at, scheduleOptions.zone);
    }
    if (scheduleOptions.list->parsed()) {
        return RunScheduleListCommand(socketPath, scheduleOptions.id);
    }
    if (scheduleOptions.remove->parsed()) {
        return RunScheduleRemoveCommand(socketPath, scheduleOptions.id);
    }
    if (passwd->parsed()) {
        ::umask(077);
        if (!MakeDatabaseFolder(passwdDb, error)) {
            return Fail(error);
        }
        const int status = RunPasswd(passwdDb);
        // Root sets it for the server: the file goes to the database folder's owner.
        if (status == 0 && HasRootUid() && !GiveToFolderOwner(PasswordFileFor(passwdDb), error)) {
            return Fail(error);
        }
        return status;
    }
    if (initTls->parsed()) {
        return RunInitTls(tlsDir, tlsNames);
    }
    return 2;
}
