// vantoro-regserver: a registration server for VantoroSample clients.
//
// Commands: "serve" (the default when the first argument is an option), "list" and "wake"
// (which ask a running server through its admin socket). A new command is one more
// Add...Command function and a line in main().
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/admin.h"
#include "regserver/files.h"
#include "regserver/log.h"
#include "regserver/rendezvous.h"
#include "regserver/self_signed.h"
#include "regserver/server.h"
#include "regserver/store.h"

#ifndef VANTORO_VERSION
#define VANTORO_VERSION "unknown"
#endif

namespace {

using namespace vantoro::regserver;

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantoro-regserver: %s\n", message.c_str());
    return 1;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

struct ServeOptions {
    ServerConfig config;
    std::string listen = "127.0.0.1:443";
    std::string dbPath = "registrations.db";
    std::string logPath;
    std::string selfSignedDir;
    std::string portFile;
    std::string user;
    std::vector<std::string> names;
    long timeoutSeconds = 5;
    long deadlineSeconds = 10;
    double ratePerMinute = 60;
    long expireDays = 21;
    std::string udpListen;  // empty: the HTTPS address, port 18970
    std::string adminSocket = kDefaultAdminSocket;
    bool adminSocketGiven = false;
    long reachableSeconds = 60;
    long persistSeconds = 60;
};

void AddServeOptions(CLI::App& app, ServeOptions& o) {
    app.add_option("--listen", o.listen,
                   "HOST:PORT to serve HTTPS on (default 127.0.0.1:443; port 0 picks one)");
    app.add_option("--db", o.dbPath,
                   "SQLite database of the registrations (default "
                   "registrations.db; its directory is made when missing)");
    app.add_option("--log", o.logPath, "append the log to FILE instead of standard error");
    app.add_option("--cert", o.config.certFile, "the server's certificate chain (PEM)");
    app.add_option("--key", o.config.keyFile, "the server's key (PEM, owner-only mode)");
    app.add_option("--self-signed", o.selfSignedDir,
                   "a local CA in DIR (made once, kept for later starts) and a fresh "
                   "certificate for every --name; clients must trust DIR/ca.pem");
    app.add_option("--name", o.names, "a name the self-signed certificate is for (repeat)");
    app.add_option("--port-file", o.portFile, "write the port once listening");
    app.add_option("--user", o.user,
                   "drop to this user after binding (required when started as root)");
    app.add_option("--threads", o.config.threads, "event-loop threads (default: one per core)")
        ->check(CLI::Range(1, 256));
    app.add_option("--timeout", o.timeoutSeconds,
                   "seconds of silence allowed while reading or writing (default 5)")
        ->check(CLI::Range(1, 600));
    app.add_option("--deadline", o.deadlineSeconds,
                   "seconds for the handshake and the whole request (default 10)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--max-connections", o.config.maxConnections,
                   "open connections at most (default 4096)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--max-per-address", o.config.maxPerSource,
                   "open connections per client address at most (default 64)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--rate-burst", o.config.rateBurst,
                   "registrations and withdrawals one address may send at once (default "
                   "60; 0: no limit)")
        ->check(CLI::Range(0.0, 1e6));
    app.add_option("--rate", o.ratePerMinute, "then this many per minute and address (default 60)")
        ->check(CLI::Range(0.001, 1e6));
    app.add_option("--expire-days", o.expireDays,
                   "drop registrations never withdrawn after this many days (default 21; 0: "
                   "never)")
        ->check(CLI::Range(0, 36500));
    app.add_option("--udp-listen", o.udpListen,
                   "ADDR:PORT of the rendezvous: keep-alives in, acknowledgements and wakes out "
                   "(default: the HTTPS address, port 18970, or a port the system picks when "
                   "the HTTPS port is 0)");
    app.add_option("--admin-socket", o.adminSocket,
                   std::string("the Unix socket of the list and wake commands (default ") +
                       kDefaultAdminSocket + ")");
    app.add_option("--reachable-window", o.reachableSeconds,
                   "seconds a machine counts as reachable after its latest valid keep-alive "
                   "(default 60)")
        ->check(CLI::Range(1, 86400));
    app.add_option("--persist-interval", o.persistSeconds,
                   "seconds between writes of the last keep-alive times (default 60; also "
                   "written at stop)")
        ->check(CLI::Range(1, 86400));
}

bool ParseUdpListen(const std::string& value, const ServerConfig& https, UdpEndpoint& out,
                    std::string& error) {
    std::string host = https.host;
    // A server on a port the system picks (tests, trials) gets the same for UDP.
    int port = https.port == 0 ? 0 : 18970;
    if (!value.empty()) {
        const std::size_t colon = value.rfind(':');
        port = -1;
        if (colon != std::string::npos) {
            const char* first = value.data() + colon + 1;
            const char* last = value.data() + value.size();
            const auto [end, ec] = std::from_chars(first, last, port);
            if (ec != std::errc() || end != last || first == last) {
                port = -1;
            }
            host = value.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
                host = host.substr(1, host.size() - 2);
            }
        }
        if (port < 0 || port > 65535) {
            error = "--udp-listen wants ADDR:PORT, not " + value;
            return false;
        }
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        error = "the rendezvous needs a numeric address (--udp-listen ADDR:PORT), not " + host;
        return false;
    }
    out = UdpEndpoint(address, static_cast<unsigned short>(port));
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

bool ParseListen(const std::string& value, ServerConfig& config, std::string& error) {
    const std::size_t colon = value.rfind(':');
    int port = -1;
    if (colon != std::string::npos) {
        const char* first = value.data() + colon + 1;
        const char* last = value.data() + value.size();
        const auto [end, ec] = std::from_chars(first, last, port);
        if (ec != std::errc() || end != last || first == last) {
            port = -1;
        }
    }
    if (port < 0 || port > 65535) {
        error = "--listen wants HOST:PORT, not " + value;
        return false;
    }
    config.host = value.substr(0, colon);
    if (config.host.size() > 2 && config.host.front() == '[' && config.host.back() == ']') {
        config.host = config.host.substr(1, config.host.size() - 2);
    }
    config.port = port;
    return true;
}

int Serve(ServeOptions& o) {
    ServerConfig& config = o.config;
    std::string error;
    if (!ParseListen(o.listen, config, error)) {
        std::fprintf(stderr, "vantoro-regserver: %s\n", error.c_str());
        return 2;
    }
    config.ioTimeout = std::chrono::seconds(o.timeoutSeconds);
    config.connectionDeadline = std::chrono::seconds(o.deadlineSeconds);
    config.rateEvery = std::chrono::milliseconds(static_cast<long>(60000.0 / o.ratePerMinute));
    config.expireAfter = std::chrono::hours(24 * o.expireDays);
    RendezvousConfig rendezvousConfig;
    rendezvousConfig.reachableWindow = std::chrono::seconds(o.reachableSeconds);
    rendezvousConfig.persistInterval = std::chrono::seconds(o.persistSeconds);
    if (!ParseUdpListen(o.udpListen, config, rendezvousConfig.listen, error)) {
        std::fprintf(stderr, "vantoro-regserver: %s\n", error.c_str());
        return 2;
    }
    if (!o.selfSignedDir.empty() && (!config.certFile.empty() || !config.keyFile.empty())) {
        std::fputs("vantoro-regserver: --self-signed and --cert/--key exclude each other\n",
                   stderr);
        return 2;
    }
    if (o.selfSignedDir.empty() && (config.certFile.empty() || config.keyFile.empty())) {
        std::fputs("vantoro-regserver: give --cert and --key, or --self-signed DIR with --name\n",
                   stderr);
        return 2;
    }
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

    Log log;
    if (!o.logPath.empty() && !log.OpenFile(o.logPath, error)) {
        return Fail(error);
    }
    if (!o.selfSignedDir.empty()) {
        SelfSignedFiles files;
        if (!MakeSelfSigned(o.selfSignedDir, o.names, files, error)) {
            return Fail(error);
        }
        config.certFile = files.serverCert;
        config.keyFile = files.serverKey;
        std::printf("CA file clients must trust: %s\n", files.caCert.c_str());
        std::fflush(stdout);
    } else if (!CheckPrivateFile(config.keyFile, error)) {
        return Fail(error);
    }

    // SIGTERM, SIGINT and SIGHUP are taken by sigwait below, never by a loop thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    RegServer server(log);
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
        if (pw && EnsureDirectory(adminDir, error) &&
            ::chown(adminDir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return Fail(adminDir + ": " + std::strerror(errno));
        }
    }
    if (!o.user.empty() && !DropPrivileges(o.user, error)) {
        return Fail(error);
    }
    // The database and its journal hold every wake pattern: the owner's alone.
    const std::string dbDir = DirectoryOf(o.dbPath);
    if (!EnsureDirectory(dbDir, error)) {
        return Fail(error);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (!CheckPrivateFile(o.dbPath + suffix, error)) {
            return Fail(error);
        }
    }
    auto store = RegistrationStore::Open(o.dbPath, error);
    if (!store) {
        return Fail("cannot open the database " + o.dbPath + ": " + error);
    }
    // UDP and the admin socket share the HTTPS server's event loop; the rendezvous
    // follows every change of the store through its change notices.
    Rendezvous rendezvous(server.Io(), *store);
    AdminSocket admin(server.Io(), rendezvous);
    if (!rendezvous.Start(rendezvousConfig, error)) {
        return Fail(error);
    }
    // A socket asked for must be there; without one asked for, the server still serves
    // its machines, only list and wake have nowhere to ask.
    bool adminOpen = admin.Start(o.adminSocket, error);
    if (!adminOpen && o.adminSocketGiven) {
        return Fail(error);
    }
    const std::string adminProblem = adminOpen ? std::string() : error;
    if (!server.Serve(*store, error)) {
        return Fail(error);
    }

    log.Write("listening on https://" + config.host + ":" + std::to_string(server.Port()) +
              "/wowinfo.php (TLS 1.2 or newer), database " + o.dbPath);
    const UdpEndpoint udpBound = rendezvous.LocalEndpoint();
    log.Write("rendezvous on udp " + udpBound.address().to_string() + ":" +
              std::to_string(udpBound.port()) +
              (adminOpen ? ", admin socket " + o.adminSocket : std::string()));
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
    OnLoop(server.Io(), [&] {
        rendezvous.Stop();
        admin.Stop();
        return true;
    });
    server.Stop();
    return 0;
}

void AddClientCommands(CLI::App& app, std::string& socketPath, std::string& wakeId, CLI::App*& list,
                       CLI::App*& wake) {
    list = app.add_subcommand("list", "show the registered machines of the running server");
    list->add_option("--admin-socket", socketPath, "the server's admin socket");
    wake = app.add_subcommand("wake", "wake a machine through the running server");
    wake->add_option("--admin-socket", socketPath, "the server's admin socket");
    wake->add_option("ID", wakeId, "the machine's ID, as list shows it")->required();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vantoro-regserver: the registration server for VantoroSample clients",
                 "vantoro-regserver"};
    app.set_version_flag("--version", std::string("vantoro-regserver ") + VANTORO_VERSION);
    app.require_subcommand(1, 1);
    ServeOptions serveOptions;
    CLI::App* serve = app.add_subcommand("serve", "serve HTTPS registrations (the default)");
    AddServeOptions(*serve, serveOptions);
    std::string socketPath = kDefaultAdminSocket;
    std::string wakeId;
    CLI::App* list = nullptr;
    CLI::App* wake = nullptr;
    AddClientCommands(app, socketPath, wakeId, list, wake);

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
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    if (serve->parsed()) {
        serveOptions.adminSocketGiven = serve->count("--admin-socket") > 0;
        return Serve(serveOptions);
    }
    if (list->parsed()) {
        return RunListCommand(socketPath);
    }
    if (wake->parsed()) {
        return RunWakeCommand(socketPath, wakeId);
    }
    return 2;
}
