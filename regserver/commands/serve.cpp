// `serve`: the three phases (privileged set-up, the drop, unprivileged serving) and the
// wiring of the server's parts as the unprivileged user: the stores, the rendezvous, the
// admin socket, the web console and the API, then serving until a signal says stop.
#include "regserver/commands/serve.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "regserver/accounts/accounts.h"
#include "regserver/accounts/password.h"
#include "regserver/admin/admin_socket.h"
#include "regserver/api/api.h"
#include "regserver/api/token_commands.h"
#include "regserver/api/tokens.h"
#include "regserver/audit/audit_log.h"
#include "regserver/commands/messages.h"
#include "regserver/commands/privileges.h"
#include "regserver/commands/serve_stores.h"
#include "regserver/commands/set_up_privileged.h"
#include "regserver/console/https_mount.h"
#include "regserver/core/folders.h"
#include "regserver/core/formats.h"
#include "regserver/history/history_commands.h"
#include "regserver/history/reach_history.h"
#include "regserver/history/strip_input.h"
#include "regserver/history/wake_history.h"
#include "regserver/history/watched_store.h"
#include "regserver/pg/wake_routing.h"
#include "regserver/rendezvous/machine_lists.h"
#include "regserver/schedule/schedule_commands.h"
#include "regserver/schedule/schedule_ports.h"
#include "regserver/schedule/scheduler.h"

namespace vantoro::regserver {
namespace {

// Last-seen times on a shared database, unless --persist-interval says otherwise.
constexpr std::chrono::seconds kSharedPersistInterval{5};

// Runs `f` on the event loop and waits for it: the rendezvous and the admin socket are
// started and stopped on the loop they live on.
template <typename F>
auto OnLoop(boost::asio::io_context& io, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, std::move(task));
    return result.get();
}

// The console's side of the operators: logins checked against the store, and wakes and
// audit lines under the logged-in operator's name.
template <typename WakeFor>
OperatorPorts ConsoleOperatorPorts(OperatorStore& operators, AuditLog& audit,
                                   const WakeFor& wakeFor) {
    OperatorPorts ports;
    ports.checkLogin = [&operators](const std::string& name, const std::string& password,
                                    const std::string& code, std::string& stamp) {
        return CheckLogin(operators, name, password, code,
                          static_cast<std::int64_t>(std::time(nullptr)), &stamp);
    };
    ports.operatorExists = [&operators](const std::string& name) {
        return name.empty() ? !operators.Operators().empty()
                            : operators.FindOperator(name).has_value();
    };
    // Read at each request: `operator passwd`, `totp` and `remove` run as other processes.
    ports.operatorStamp = [&operators](const std::string& name) -> std::optional<std::string> {
        const auto op = operators.FindOperator(name);
        return op ? std::optional(op->stamp) : std::nullopt;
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

// The pictures of each machine's days, for the console's pages (read on its worker).
void AddStripPorts(AdminPorts& ports, WakeHistory& history, ReachHistory& reach,
                   Rendezvous& rendezvous, std::chrono::seconds window) {
    ports.dayStrips = [&history, &reach, &rendezvous, window](const std::string& id) {
        const StripInput in =
            ReadStrip(id, reach, history, rendezvous.Status(id), window, SystemNowMs());
        return std::vector<std::string>{DayStripSvg(in, std::chrono::hours(24)),
                                        DayStripSvg(in, kStripSpan)};
    };
    ports.smallStrips = [&history, &reach, window](const std::vector<MachineStatus>& rows) {
        std::vector<std::string> out;
        const std::int64_t now = SystemNowMs();
        for (const MachineStatus& row : rows) {
            out.push_back(SmallStripSvg(ReadStrip(row.id, reach, history, row, window, now)));
        }
        return out;
    };
}

// What the web console shows and does, through the same paths as everyone else.
template <typename WakeFor>
AdminPorts ConsolePorts(const std::shared_ptr<MachineLists>& lists, const WakeFor& wakeFor,
                        AuditLog& audit, WakeHistory& history, Scheduler& scheduler) {
    AdminPorts consolePorts;
    consolePorts.machines = [lists](const std::string& prefix, std::size_t page) {
        return SelectMachines(*lists, prefix, page);
    };
    // One password today: its holder is the operator "admin".
    consolePorts.wake = [&wakeFor](const std::string& id) {
        return wakeFor(id, {"operator", "admin"});
    };
    consolePorts.audit = [&audit](const std::string& action, const std::string& detail) {
        audit.Record("operator admin", action, detail);
    };
    consolePorts.auditLog = [&audit] { return audit.Latest(); };
    consolePorts.wallClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    consolePorts.steadyClock = [] { return std::chrono::steady_clock::now(); };
    consolePorts.history = [&history](const std::string& id) { return HistoryRows(history, id); };
    AddSchedulePorts(consolePorts, scheduler);
    return consolePorts;
}

// The rendezvous's settings as serving runs it: the log, the lease it acts under and the
// history told of each datagram; on a shared database, times saved often enough for the
// other servers.
RendezvousConfig RendezvousSettings(const RendezvousConfig& rendezvousConfig, bool persistGiven,
                                    Log& log, PgStore* shared, WakeHistory& history,
                                    ReachHistory& reach) {
    RendezvousConfig logged = rendezvousConfig;
    if (shared && !persistGiven) {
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
    logged.reachChanged = [&reach](std::vector<ReachRecord> changes) {
        reach.Changed(std::move(changes));
    };
    return logged;
}

// With other servers: a wake asked for here leaves from the one that heard the machine
// last. 0, or the exit status.
int StartWakeRouter(const std::string& conninfo, Rendezvous& rendezvous, WakeHistory& history,
                    const RendezvousConfig& logged, PgStore& shared,
                    std::unique_ptr<WakeRouter>& router) {
    std::string error;
    WakeRouterPorts ports;
    ports.status = [&rendezvous](const std::string& id) { return rendezvous.Status(id); };
    ports.record = [&history](const std::string& id, const std::string& by, const std::string& who,
                              const WakeRouterPorts::Send& send) {
        return history.Wake(id, {by, who}, send);
    };
    ports.sendHere = [&rendezvous](const std::string& id) { return rendezvous.Wake(id); };
    ports.reachableWindow = logged.reachableWindow;
    ports.log = logged.log;
    router = WakeRouter::Open(conninfo, MakeServerName(rendezvous.LocalEndpoint()),
                              std::move(ports), error);
    if (!router) {
        return Fail("cannot open the PostgreSQL database: " + error);
    }
    shared.SetSeenBy(router->Name());
    shared.SetWakeNotice([&router](const std::string& payload) { router->Notice(payload); });
    return 0;
}

// The web console's password from earlier versions, when its file is there: a file others
// could read stops the start. The password found becomes the operator "admin"'s. 0, or the
// exit status.
int ReadConsolePassword(const std::string& dbPath, Log& log, OperatorStore& operators,
                        std::optional<std::string>& passwordHash) {
    std::string error;
    const std::string passwordFile = PasswordFileFor(dbPath);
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
                        "; set it with: " + DatabaseCommand("passwd", dbPath) + ")");
        }
    }
    // Operators: the one console password of earlier versions becomes the operator "admin".
    if (passwordHash) {
        std::string importError;
        if (ImportConsolePassword(operators, *passwordHash,
                                  static_cast<std::int64_t>(std::time(nullptr)), importError)) {
            log.Write("web console: the password in " + passwordFile +
                      " is now the operator admin's (the file is kept and no longer used)");
        } else if (!importError.empty()) {
            return Fail("cannot add the operator admin: " + importError);
        }
    }
    return 0;
}

// Who can log in to the console, as the operators table says after the import.
void AnnounceOperators(const ServeOptions& o, Log& log, OperatorStore& operators) {
    if (const std::size_t count = operators.Operators().size(); count == 0) {
        log.Write("web console: no operator yet; add one with: " + OperatorAddCommand(o));
    } else {
        log.Write("web console: " + std::to_string(count) +
                  (count == 1 ? " operator" : " operators") +
                  " can log in; add another with: " + OperatorAddCommand(o));
    }
}

// Serves until SIGTERM or SIGINT; SIGHUP reopens the log.
void WaitForStop(Log& log, const sigset_t& signals) {
    std::string error;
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
}

// The start-up lines: where the server listens, what it shares and what it lacks; and the
// ports in --port-file for a caller that let the system pick them.
void AnnounceServing(const ServeOptions& o, RegServer& server, const std::string& database,
                     const UdpEndpoint& udpBound, const WakeRouter* router, bool adminOpen,
                     const std::string& adminProblem, Log& log) {
    const ServerConfig& config = o.config;
    log.Write("listening on https://" + config.host + ":" + std::to_string(server.Port()) +
              "/wowinfo.php (TLS 1.2 or newer), database " + database);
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
}

// Every wake, whoever asks: with other servers through the router, else from here; either
// way into the history and the audit log.
WakeOutcome WakeAndRecord(WakeRouter* router, WakeHistory& history, Rendezvous& rendezvous,
                          AuditLog& audit, const std::string& id, const Requester& who) {
    const WakeOutcome outcome = router ? router->Wake(id, who.by, who.who)
                                       : history.Wake(id, who, [&](const std::string& which) {
                                             return rendezvous.Wake(which);
                                         });
    // A token's holder can ask for thousands of names nobody registered.
    if (outcome.result == WakeOutcome::Result::UnknownId && who.by == "token") {
        audit.RecordLimited(who.by + " " + who.who, "wake", outcome.message);
    } else {
        audit.Record(who.by + " " + who.who, "wake", outcome.message);
    }
    return outcome;
}

// What the API reaches: the lists, the workers that answer, wakes in the token's name and
// the history.
template <typename WakeFor>
ApiPorts ApiPortsFor(const std::shared_ptr<MachineLists>& lists,
                     boost::asio::any_io_executor workers, const WakeFor& wakeFor,
                     WakeHistory& history) {
    ApiPorts apiPorts;
    apiPorts.lists = lists;
    apiPorts.workers = std::move(workers);
    apiPorts.wake = [&wakeFor](const std::string& id, const std::string& token) {
        return wakeFor(id, {"token", token});
    };
    apiPorts.history = &history;
    return apiPorts;
}

// The end of serving: the last keep-alive times reach the store before the loop ends.
void StopServing(RegServer& server, PgStore* shared, WakeRouter* router, Rendezvous& rendezvous,
                 AdminSocket& admin, WakeHistory& history, Scheduler& scheduler) {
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
}

// Phase three, as the unprivileged user: the database, the rendezvous, the admin socket
// and the web console, then serving until a signal says stop.
int ServeUnprivileged(ServeOptions& o, const RendezvousConfig& rendezvousConfig, Log& log,
                      RegServer& server, const sigset_t& signals) {
    std::string error;
    // The database and its journal hold every wake pattern: the owner's alone. With
    // PostgreSQL the folder still holds the web console's password.
    if (!MakeDatabaseFolder(o.dbPath, error)) {
        return Fail(error + " (running as user " + CurrentUser() + ")");
    }
    ServeStores stores;
    if (const int failed = OpenServeStores(o, rendezvousConfig, log, stores); failed != 0) {
        return failed;
    }
    MachineStore* store = stores.machines.get();
    PgStore* shared = stores.shared;
    const std::string& database = stores.database;
    std::unique_ptr<OperatorStore>& operators = stores.operators;
    Tokens tokens(*operators);
    // Other servers add and revoke tokens in the shared database.
    tokens.ReadThrough(!o.store.empty());
    tokens.Load();
    // Every wake is kept with its proof; a machine's return shows in the store's changes.
    WakeHistory history(*operators, server.Io(), log);
    // Each machine's reachability, as the rendezvous tells of its changes.
    ReachHistory reach(*operators, log);
    reach.Start();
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
    const auto lists = std::make_shared<MachineLists>(
        [&](const std::string& from, std::size_t limit) {
            const std::vector<StoredRegistration> rows = machines.Page(from, limit);
            ListPage page{rendezvous.Statuses(rows), NextPageFrom(rows, limit)};
            if (router) {
                router->MergeStored(page.machines, rows);
            }
            return page;
        },
        kMostListsAtOnce,
        ListIndex{
            [&machines](const std::string& prefix) { return machines.CountStartingWith(prefix); },
            [&machines](const std::string& prefix, std::size_t skip) {
                return machines.IdStartingWith(prefix, skip);
            }});
    // Every wake, whoever asks, goes through here: the history and the audit log.
    const auto wakeFor = [&](const std::string& id, const Requester& who) {
        return WakeAndRecord(router.get(), history, rendezvous, audit, id, who);
    };
    admin.AddCommands(TokenCommands(tokens, log, &audit));
    admin.AddCommands(HistoryCommands(history));
    // Timed wakes take the same path as everyone else's, asked for by "schedule N".
    Scheduler scheduler(*operators, server.Io(), log, audit, wakeFor);
    scheduler.SetRegistered(
        [&rendezvous](const std::string& id) { return rendezvous.Status(id).has_value(); });
    admin.AddCommands(ScheduleCommands(scheduler));
    admin.RouteWakes([&](const std::string& id) {
        return wakeFor(id, {"operator", "command line"});
    });
    admin.RouteList(lists);
    const RendezvousConfig logged =
        RendezvousSettings(rendezvousConfig, o.persistGiven, log, shared, history, reach);
    if (!rendezvous.Start(logged, error)) {
        return Fail(error);
    }
    if (shared != nullptr) {
        if (const int failed =
                StartWakeRouter(o.store, rendezvous, history, logged, *shared, router);
            failed != 0) {
            return failed;
        }
    }
    // A socket asked for must be there; without one asked for, the server still serves
    // its machines, only list and wake have nowhere to ask.
    bool adminOpen = admin.Start(o.adminSocket, error);
    if (!adminOpen && o.adminSocketGiven) {
        return Fail(error);
    }
    const std::string adminProblem = adminOpen ? std::string() : error;
    std::optional<std::string> passwordHash;
    if (const int failed = ReadConsolePassword(o.dbPath, log, *operators, passwordHash);
        failed != 0) {
        return failed;
    }
    AnnounceOperators(o, log, *operators);
    AdminPorts consolePorts = ConsolePorts(lists, wakeFor, audit, history, scheduler);
    AddStripPorts(consolePorts, history, reach, rendezvous, rendezvousConfig.reachableWindow);
    AdminSite console(server, std::move(passwordHash), log, std::move(consolePorts));
    console.UseOperators(ConsoleOperatorPorts(*operators, audit, wakeFor));
    if (!console.Mount(server)) {
        return Fail("the web console could not be put under /admin/");
    }
    // API requests are answered here: tokens and lists read the stores, and a wake may
    // wait for another server.
    boost::asio::thread_pool apiWorkers(4);
    ApiSite api(tokens, log, ApiPortsFor(lists, apiWorkers.get_executor(), wakeFor, history),
                o.api);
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
    AnnounceServing(o, server, database, rendezvous.LocalEndpoint(), router.get(), adminOpen,
                    adminProblem, log);
    WaitForStop(log, signals);
    StopServing(server, shared, router.get(), rendezvous, admin, history, scheduler);
    // The rendezvous tells no more: what it told is written before the process ends.
    reach.Stop();
    return 0;
}

}  // namespace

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

}  // namespace vantoro::regserver
