/*
 * Defines the server's command line with CLI11: the serve options, the list, wake, token, schedule
 * and operator subcommands, and the checks that turn parsed text into ServerConfig and
 * RendezvousConfig values. ServeOptions starts from the defaults of those configs, converted to
 * seconds, days and per-minute rates, so the help texts show the numbers used when an option is
 * left out; ResolveServeOptions converts them back after parsing and must run before the configs
 * are used. For both serve and operator commands, --store and --store-file exclude each other and
 * either one outranks the environment variable.
 */
#include "regserver/commands/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/wake_protocol.h"
#include "regserver/admin/admin_socket.h"
#include "regserver/commands/privileges.h"
#include "regserver/pg/pg_store.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

// A default as the help text shows it: "60", "0.5".
std::string Shown(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

bool ParseListen(const std::string& value, ServerConfig& config, std::string& error) {
    // The last colon splits host from port, so "[::1]:8443" keeps the address's own colons in the
    // host.
    const std::size_t colon = value.rfind(':');
    int port = -1;
    if (colon != std::string::npos) {
        const char* first = value.data() + colon + 1;
        const char* last = value.data() + value.size();
        // from_chars must consume every character after the colon: "80x", an empty port or a
        // number too large for int all leave port at -1.
        const auto [end, ec] = std::from_chars(first, last, port);
        if (ec != std::errc() || end != last || first == last) {
            port = -1;
        }
    }
    // A value without a colon also lands here, since port is still -1; port 0 is allowed and lets
    // the system pick one.
    if (port < 0 || port > 65535) {
        error = "--listen wants HOST:PORT, not " + value;
        return false;
    }
    // The host may be empty, as in ":8443"; brackets are stripped only around at least one
    // character, so "[::1]" becomes "::1" while "[]" stays as it is.
    config.host = value.substr(0, colon);
    if (config.host.size() > 2 && config.host.front() == '[' && config.host.back() == ']') {
        config.host = config.host.substr(1, config.host.size() - 2);
    }
    config.port = port;
    return true;
}

bool ParseUdpListen(const std::string& value, const ServerConfig& https, UdpEndpoint& out,
                    std::string& error) {
    // With no --udp-listen the HTTPS host is kept, together with the rendezvous port or 0.
    std::string host = https.host;
    // A server on a port the system picks (tests, trials) gets the same for UDP.
    int port = https.port == 0 ? 0 : wake::kServerPort;
    if (!value.empty()) {
        const std::size_t colon = value.rfind(':');
        // Once a value is given, port restarts at -1, so a value without a colon is rejected
        // below.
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
    // Only a literal address is accepted: a host name, or the empty host of ":8443", taken over
    // from --listen fails here even though ParseListen let it through.
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        error = "the rendezvous needs a numeric address (--udp-listen ADDR:PORT), not " + host;
        return false;
    }
    // port has already been checked to lie in 0..65535, so the cast cannot wrap.
    out = UdpEndpoint(address, static_cast<unsigned short>(port));
    return true;
}

}  // namespace

// Every field is derived from a default-constructed config, so the help texts and the parsed
// defaults agree: a rateEvery of 1000 ms would show as 60000 / 1000 = 60 per minute.
ServeOptions::ServeOptions() {
    const ServerConfig server;
    const RendezvousConfig rendezvous;
    listen = server.host + ":" + std::to_string(server.port);
    timeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(server.ioTimeout).count();
    deadlineSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(server.connectionDeadline).count();
    ratePerMinute = 60000.0 / static_cast<double>(server.rateEvery.count());
    // Whole days, truncated: an expireAfter of 36 hours would show as 1 day.
    expireDays = std::chrono::duration_cast<std::chrono::hours>(server.expireAfter).count() / 24;
    adminSocket = kDefaultAdminSocket;
    reachableSeconds = rendezvous.reachableWindow.count();
    persistSeconds = rendezvous.persistInterval.count();
    takeoverSeconds = rendezvous.endpointTakeover.count();
    // `api` is this object's own member, already default-initialized before the body runs.
    apiPerMinute = 60000.0 / static_cast<double>(api.rateEvery.count());
}

void AddServeOptions(CLI::App& app, ServeOptions& o) {
    // A separate default instance supplies the numbers in the help texts, independent of `o`,
    // whose fields the parser overwrites.
    const ServeOptions d;
    app.add_option("--listen", o.listen,
                   "HOST:PORT to serve HTTPS on (default " + d.listen + "; port 0 picks one)");
    app.add_option("--db", o.dbPath,
                   "SQLite database of the registrations (default " + d.dbPath +
                       "; its directory is made when missing)");
    app.add_option("--store", o.store,
                   "postgresql://... : keep the registrations in PostgreSQL instead, shared by "
                   "every server given the same database (a password is better kept in "
                   "--store-file or the environment variable " +
                       std::string(kStoreEnvironment) + ")");
    app.add_option("--store-file", o.storeFile,
                   "read the PostgreSQL connection string from the first line of FILE (owner-only "
                   "mode)");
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
    // Each Range check rejects an out-of-range value while parsing, before ResolveServeOptions
    // sees it.
    app.add_option("--threads", o.config.threads, "event-loop threads (default: one per core)")
        ->check(CLI::Range(1, 256));
    app.add_option("--timeout", o.timeoutSeconds,
                   "seconds of silence allowed while reading or writing (default " +
                       std::to_string(d.timeoutSeconds) + ")")
        ->check(CLI::Range(1, 600));
    app.add_option("--deadline", o.deadlineSeconds,
                   "seconds for the handshake and the whole request (default " +
                       std::to_string(d.deadlineSeconds) + ")")
        ->check(CLI::Range(1, 3600));
    app.add_option(
           "--max-connections", o.config.maxConnections,
           "open connections at most (default " + std::to_string(d.config.maxConnections) + ")")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--max-per-address", o.config.maxPerSource,
                   "open connections per client address at most (default " +
                       std::to_string(d.config.maxPerSource) + ")")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--max-registrations-per-address", o.config.maxRegistrationsPerAddress,
                   "registrations one client address may hold (default " +
                       std::to_string(d.config.maxRegistrationsPerAddress) +
                       "; a NAT may hide many machines)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000000}));
    app.add_option("--max-registrations", o.config.maxRegistrations,
                   "registrations the server holds in all (default " +
                       std::to_string(d.config.maxRegistrations) + ")")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000000}));
    app.add_option("--rate-burst", o.config.rateBurst,
                   "registrations and withdrawals one address may send at once (default " +
                       Shown(d.config.rateBurst) + "; 0: no limit)")
        ->check(CLI::Range(0.0, 1e6));
    // The lower bound keeps 60000 / rate finite in ResolveServeOptions: 0.001 per minute gives
    // 60,000,000 ms between requests.
    app.add_option("--rate", o.ratePerMinute,
                   "then this many per minute and address (default " + Shown(d.ratePerMinute) + ")")
        ->check(CLI::Range(0.001, 1e6));
    app.add_option("--expire-days", o.expireDays,
                   "drop registrations never withdrawn after this many days (default " +
                       std::to_string(d.expireDays) + "; 0: never)")
        ->check(CLI::Range(0, 36500));
    app.add_option("--udp-listen", o.udpListen,
                   "ADDR:PORT of the rendezvous: keep-alives in, acknowledgements and wakes out "
                   "(default: the HTTPS address, port " +
                       std::to_string(wake::kServerPort) +
                       ", or a port the system picks when the HTTPS port is 0)");
    app.add_option("--admin-socket", o.adminSocket,
                   "the Unix socket of the list and wake commands (default " + d.adminSocket + ")");
    app.add_option("--reachable-window", o.reachableSeconds,
                   "seconds a machine counts as reachable after its latest valid keep-alive "
                   "(default " +
                       std::to_string(d.reachableSeconds) + ")")
        ->check(CLI::Range(1, 86400));
    app.add_option("--persist-interval", o.persistSeconds,
                   "seconds between writes of the last keep-alive times (default " +
                       std::to_string(d.persistSeconds) +
                       ", 5 with a shared PostgreSQL; also written at stop)")
        ->check(CLI::Range(1, 86400));
    // 0 is allowed here, unlike the other time options, whose lower bound is 1.
    app.add_option("--endpoint-takeover", o.takeoverSeconds,
                   "seconds a machine's endpoint must be silent before a keep-alive from "
                   "another address or port takes its place (default " +
                       std::to_string(d.takeoverSeconds) + ")")
        ->check(CLI::Range(0, 86400));
    app.add_option("--peer-lease", o.peerLeaseSeconds,
                   "with --store: seconds of the lease a server acts under among the others; "
                   "cut off from the database longer than this it acknowledges no keep-alive "
                   "and sends no wake, and a server that died holds up the others' "
                   "registrations at most this long (default " +
                       std::to_string(d.peerLeaseSeconds) + ")")
        ->check(CLI::Range(1, 3600));
    app.add_option(
           "--api-rate-burst", o.api.rateBurst,
           "API requests one address may send at once (default " + Shown(d.api.rateBurst) + ")")
        ->check(CLI::Range(1.0, 1e6));
    app.add_option("--api-rate", o.apiPerMinute,
                   "then this many per minute and address (default " + Shown(d.apiPerMinute) + ")")
        ->check(CLI::Range(0.001, 1e6));
}

void AddClientCommands(CLI::App& app, std::string& socketPath, std::string& wakeId, CLI::App*& list,
                       CLI::App*& wake) {
    // The out-parameters let the caller test which subcommand was parsed; both subcommands write
    // the same socketPath.
    list = app.add_subcommand("list", "show the registered machines of the running server");
    list->add_option("--admin-socket", socketPath, "the server's admin socket");
    wake = app.add_subcommand("wake", "wake a machine through the running server");
    wake->add_option("--admin-socket", socketPath, "the server's admin socket");
    wake->add_option("ID", wakeId, "the machine's ID, as list shows it")->required();
}

// Takes the list subcommand that AddClientCommands made, so it has to be called after that.
void AddHistoryOption(CLI::App& list, std::string& historyId) {
    list.add_option("--history", historyId,
                    "show the wakes of machine ID (as list shows it): who asked, when each "
                    "datagram left, whether and how soon it came back");
}

void AddTokenCommands(CLI::App& app, std::string& socketPath, TokenCommandOptions& t) {
    CLI::App* token = app.add_subcommand(
        "token", "make, list and revoke the API's tokens through the running server");
    // Exactly one of add, list or revoke must follow token.
    token->require_subcommand(1, 1);
    t.add = token->add_subcommand(
        "add", "make a token; it is printed once, alone on the first line, and kept as a hash");
    // add and revoke both write into t.name; with exactly one subcommand per run they cannot both
    // set it.
    t.add->add_option("NAME", t.name, "what the token is for, e.g. home-assistant")->required();
    t.add->add_flag("--read-only", t.readOnly, "the token may list, not wake");
    t.add->add_option("--machine", t.machines,
                      "a machine the token covers, as list shows it (repeat; default: all)");
    t.list = token->add_subcommand("list", "show the tokens: names, scopes, last use");
    t.revoke = token->add_subcommand("revoke", "end a token at once");
    t.revoke->add_option("NAME", t.name, "the token's name")->required();
    // --admin-socket belongs to each leaf rather than to token, so it is accepted after add, list
    // or revoke.
    for (CLI::App* sub : {t.add, t.list, t.revoke}) {
        sub->add_option("--admin-socket", socketPath, "the server's admin socket");
    }
}

void AddOperatorCommands(CLI::App& app, OperatorCommandOptions& o) {
    CLI::App* op = app.add_subcommand(
        "operator",
        "add, remove and list the web console's operators, set their passwords and "
        "second factors (written to the database; the server reads them at each login)");
    op->require_subcommand(1, 1);
    o.add = op->add_subcommand("add", "add an operator; the password is asked as passwd asks it");
    o.remove = op->add_subcommand("remove", "remove an operator; their sessions end");
    o.passwd = op->add_subcommand("passwd", "set an operator's password");
    o.list = op->add_subcommand("list", "show the operators and which have a second factor");
    o.totp = op->add_subcommand(
        "totp", "give an operator a new TOTP secret and print its otpauth:// URI once");
    o.totp->add_flag("--off", o.off, "remove the operator's second factor instead");
    // list takes no NAME; the other four subcommands share o.name.
    for (CLI::App* sub : {o.add, o.remove, o.passwd, o.totp}) {
        sub->add_option("NAME", o.name, "the operator's name: letters, digits, '.', '_', '-'")
            ->required();
    }
    for (CLI::App* sub : {o.add, o.remove, o.passwd, o.list, o.totp}) {
        // The default shown is o.dbPath as it stands when this function is called.
        sub->add_option("--db", o.dbPath, "the server's database (default " + o.dbPath + ")");
        sub->add_option("--store", o.store,
                        "the servers' PostgreSQL database instead (postgresql://...; or "
                        "--store-file, or the environment variable " +
                            std::string(kStoreEnvironment) + ")");
        sub->add_option("--store-file", o.storeFile,
                        "a file whose first line is the PostgreSQL connection string");
    }
}

// Checks the operator commands' store options and fills o.store: from the file's first line when
// --store-file is given, otherwise from the environment when --store is empty. false with `error`
// set at the first problem.
bool ResolveOperatorStore(OperatorCommandOptions& o, std::string& error) {
    if (!o.store.empty() && !o.storeFile.empty()) {
        error = "--store and --store-file exclude each other";
        return false;
    }
    if (!o.store.empty() && !IsPostgresUri(o.store)) {
        error = "--store wants postgresql://USER@HOST/DATABASE, not " + o.store;
        return false;
    }
    if (!o.storeFile.empty()) {
        // With --store-file the environment is never consulted.
        return ReadStoreFile(o.storeFile, o.store, error);
    }
    // As for serve: the environment counts only when the command line names no store.
    if (const char* env = std::getenv(kStoreEnvironment);
        o.store.empty() && env != nullptr && *env != '\0') {
        o.store = env;
    }
    return true;
}

void AddScheduleCommands(CLI::App& app, std::string& socketPath, ScheduleCommandOptions& s) {
    CLI::App* schedule = app.add_subcommand(
        "schedule", "add, list and remove timed wakes through the running server");
    schedule->require_subcommand(1, 1);
    s.add = schedule->add_subcommand(
        "add", "wake machine ID on the given days at a time of day in a time zone");
    s.add->add_option("ID", s.id, "the machine, as list shows it")->required();
    // s.id is shared by add, list and remove; for remove it holds the schedule's number as text.
    s.add->add_option("--days", s.days, "mon,tue,wed,thu,fri,sat,sun, weekdays, weekend or daily")
        ->required();
    s.add->add_option("--at", s.at, "the time of day, HH:MM")->required();
    s.add->add_option("--zone", s.zone, "an IANA time zone, e.g. Europe/Berlin")->required();
    s.list = schedule->add_subcommand("list", "show the schedules and their next runs");
    s.list->add_option("ID", s.id, "only this machine's");
    s.remove = schedule->add_subcommand("remove", "remove a schedule");
    s.remove->add_option("SCHEDULE_ID", s.id, "the schedule's number, as list shows it")
        ->required();
    for (CLI::App* sub : {s.add, s.list, s.remove}) {
        sub->add_option("--admin-socket", socketPath, "the server's admin socket");
    }
}

// Turns the parsed serve options into config values and checks that they fit together; false with
// `error` set at the first problem.
bool ResolveServeOptions(ServeOptions& o, RendezvousConfig& rendezvous, std::string& error) {
    ServerConfig& config = o.config;
    if (!ParseListen(o.listen, config, error)) {
        return false;
    }
    config.ioTimeout = std::chrono::seconds(o.timeoutSeconds);
    config.connectionDeadline = std::chrono::seconds(o.deadlineSeconds);
    // Per-minute rate to milliseconds between requests, truncated: 60 per minute gives 1000 ms, 7
    // per minute gives 60000 / 7 = 8571 ms.
    config.rateEvery = std::chrono::milliseconds(static_cast<long>(60000.0 / o.ratePerMinute));
    // expireDays 0 gives a zero duration, the value the help text calls never.
    config.expireAfter = std::chrono::hours(24 * o.expireDays);
    rendezvous.reachableWindow = std::chrono::seconds(o.reachableSeconds);
    rendezvous.persistInterval = std::chrono::seconds(o.persistSeconds);
    rendezvous.endpointTakeover = std::chrono::seconds(o.takeoverSeconds);
    o.api.rateEvery = std::chrono::milliseconds(static_cast<long>(60000.0 / o.apiPerMinute));
    // Has to follow ParseListen, since an empty --udp-listen takes config.host and config.port.
    if (!ParseUdpListen(o.udpListen, config, rendezvous.listen, error)) {
        return false;
    }
    if (!o.store.empty() && !o.storeFile.empty()) {
        error = "--store and --store-file exclude each other";
        return false;
    }
    if (!o.store.empty() && !IsPostgresUri(o.store)) {
        error = "--store wants postgresql://USER@HOST/DATABASE, not " + o.store;
        return false;
    }
    // The environment counts only when the command line names no store.
    if (const char* env = std::getenv(kStoreEnvironment);
        o.store.empty() && o.storeFile.empty() && env != nullptr && *env != '\0') {
        o.store = env;
    }
    // Exactly one source of certificates is allowed: --self-signed, or --cert together with --key.
    if (!o.selfSignedDir.empty() && (!config.certFile.empty() || !config.keyFile.empty())) {
        error = "--self-signed and --cert/--key exclude each other";
        return false;
    }
    if (o.selfSignedDir.empty() && (config.certFile.empty() || config.keyFile.empty())) {
        error = "give --cert and --key, or --self-signed DIR with --name";
        return false;
    }
    return true;
}

// Reads the connection string from the first line of a file that must pass CheckPrivateFile;
// conninfo is changed only on success.
bool ReadStoreFile(const std::string& path, std::string& conninfo, std::string& error) {
    struct stat st {};
    // A missing or inaccessible file is reported with the system's reason before the privacy check
    // runs.
    if (::stat(path.c_str(), &st) != 0) {
        error = "--store-file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!CheckPrivateFile(path, error)) {
        return false;
    }
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        error = "--store-file " + path + ": cannot read a connection string from it";
        return false;
    }
    // getline has already removed the '\n'; trailing carriage returns and spaces go too, so a file
    // with CRLF endings still works, while leading spaces are kept.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    // A first line holding only spaces or a carriage return is refused here.
    if (line.empty()) {
        error = "--store-file " + path + ": the first line is empty";
        return false;
    }
    conninfo = line;
    return true;
}

}  // namespace vantoro::regserver
