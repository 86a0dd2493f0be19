/*
 * Runs private PostgreSQL clusters for tests by spawning initdb, pg_ctl and pg_basebackup, each
 * child's output appended to a log that is read back into error messages. MakeServerDir finds the
 * newest installed server and makes a temporary folder, handing it to "nobody" when running as
 * root. InitCluster writes a config with a socket-only setup, and Ctl starts, stops or promotes a
 * cluster. PgTestServer::Shared keeps one lazily started server for the whole program, while
 * PgStandbyPair clones a primary into a standby and waits until replication is synchronous. Both
 * destructors stop any running cluster at once and then remove the folder.
 */
#include "tests/support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/unique_resource.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace vantoro::test {
namespace {

namespace fs = std::filesystem;

// The newest installed server's programs, e.g. /usr/lib/postgresql/15/bin.
std::string FindBin() {
    std::string best;
    // Starts at -1 so that even a folder whose name reads as version 0 can win; a name that does
    // not begin with digits counts as 0 through atoi.
    int bestVersion = -1;
    std::error_code ec;
    // The error_code form turns a missing /usr/lib/postgresql into an empty loop instead of an
    // exception, leaving `best` empty.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        const int version = std::atoi(name.c_str());
        if (version > bestVersion && fs::exists(entry.path() / "bin" / "initdb", ec)) {
            bestVersion = version;
            best = (entry.path() / "bin").string();
        }
    }
    return best;
}

// Runs `argv` (as `user` when given, through runuser) with its output in `logPath`; its
// exit status, or -1 when it could not start.
int Run(const std::vector<std::string>& command, const std::string& user,
        const std::string& logPath) {
    std::vector<std::string> argv;
    if (!user.empty()) {
        // runuser drops to `user` before the real command, so the command's own arguments follow
        // the "--".
        argv = {"/usr/sbin/runuser", "-u", user, "--"};
    }
    argv.insert(argv.end(), command.begin(), command.end());
    // These pointers point into the strings of `argv`, which must stay alive until posix_spawn has
    // copied them.
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending lets several runs share one setup.log; the child's standard error then goes to the
    // same file.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Standard input is /dev/null, so a child that reads it gets end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: args[0] is used as a path with no PATH search, so every
    // command here is given with its full path.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // A child ended by a signal also yields -1, the same as one that never started.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder for a server, and the user to run it as (empty: ourselves), who owns
// the folder; false with `error` filled (nothing left behind).
bool MakeServerDir(std::string& bin, std::string& dir, std::string& user, std::string& error) {
    bin = FindBin();
    if (bin.empty()) {
        error = "no PostgreSQL server under /usr/lib/postgresql (scripts/setup.sh installs it)";
        return false;
    }
    dir = MakeTempDir("vantoro-pg");
    if (dir.empty()) {
        error = "cannot make a temporary folder";
        return false;
    }
    user.clear();
    // PostgreSQL refuses to run as root, so root hands the folder to "nobody" and later runs every
    // command through runuser.
    if (::geteuid() == 0) {
        user = "nobody";
        const passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error = "cannot hand " + dir + " to nobody";
            // Removed so that a failure leaves no folder behind.
            fs::remove_all(dir);
            return false;
        }
    }
    return true;
}

// The server whose data and socket are in `home` (a folder of `dir`, which it may write).
std::string DataOf(const std::string& home) {
    return home + "/data";
}

// A new cluster in `home`/data with the socket in `home` only, no TCP.
bool InitCluster(const std::string& bin, const std::string& user, const std::string& home,
                 std::string& error) {
    const std::string log = home + "/setup.log";
    // Trust authentication with superuser "vantoro" lets every later connection over the socket
    // log in without a password.
    if (Run({bin + "/initdb", "-D", DataOf(home), "-U", "vantoro", "--auth=trust", "-E", "UTF8",
             "--locale=C", "--no-sync"},
            user, log) != 0) {
        error = "initdb failed: " + ReadAll(log);
        return false;
    }
    // Durability on the disk is not what these tests test.
    std::ofstream conf(DataOf(home) + "/postgresql.conf", std::ios::app);
    // Appended after initdb's own settings, so these later lines take effect; an empty
    // listen_addresses turns TCP off.
    conf << "listen_addresses = ''\nunix_socket_directories = '" << home
         << "'\nfsync = off\nmax_connections = 40\n";
    return true;
}

// pg_ctl on the cluster in `home` with `command` ("start", "promote", ...), waiting.
bool Ctl(const std::string& bin, const std::string& user, const std::string& home,
         std::vector<std::string> command, std::string& error) {
    const std::string log = home + "/setup.log";
    // -w makes pg_ctl wait until the action is done, giving up after 60 seconds (-t).
    std::vector<std::string> argv = {bin + "/pg_ctl",      "-D", DataOf(home), "-l",
                                     home + "/server.log", "-w", "-t",         "60"};
    argv.insert(argv.end(), command.begin(), command.end());
    if (Run(argv, user, log) != 0) {
        // Both logs are included, because a start that fails usually explains itself only in
        // server.log.
        error = "pg_ctl " + command.front() + " failed: " + ReadAll(log) +
                ReadAll(home + "/server.log");
        return false;
    }
    return true;
}

bool StopNowIfRunning(const std::string& bin, const std::string& user, const std::string& home) {
    std::error_code ec;
    std::string error;
    // With no postmaster.pid there is nothing to stop, which counts as success; any Ctl error is
    // dropped, since only destructors call this.
    return !fs::exists(DataOf(home) + "/postmaster.pid", ec) ||
           Ctl(bin, user, home, {"-m", "immediate", "stop"}, error);
}

std::unique_ptr<PgTestServer> Start(std::string& error) {
    std::string bin;
    std::string dir;
    std::string user;
    if (!MakeServerDir(bin, dir, user, error)) {
        return nullptr;
    }
    // From here the destructor stops whatever started and removes the folder.
    auto server = std::make_unique<PgTestServer>(dir, bin, user);
    if (!InitCluster(bin, user, dir, error) || !Ctl(bin, user, dir, {"start"}, error)) {
        return nullptr;
    }
    return server;
}

// One statement as the superuser on the server whose socket is in `home`.
bool Admin(const std::string& home, const std::string& sql, std::string& error,
           std::string* value = nullptr) {
    // A folder as host makes libpq connect through the Unix socket in that folder.
    const std::string conninfo = "postgresql://vantoro@/postgres?host=" + home;
    UniquePtrWith<PGconn, PQfinish> conn(PQconnectdb(conninfo.c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = conn ? PQerrorMessage(conn.get()) : "out of memory";
        return false;
    }
    UniquePtrWith<PGresult, PQclear> r(PQexec(conn.get(), sql.c_str()));
    // A null result is handled like a failed statement.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        error = PQerrorMessage(conn.get());
        return false;
    }
    if (value != nullptr) {
        *value =
            status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
    }
    return true;
}

}  // namespace

PgTestServer::PgTestServer(std::string dir, std::string bin, std::string user)
    : dir_(std::move(dir)), bin_(std::move(bin)), user_(std::move(user)) {}

PgTestServer::~PgTestServer() {
    StopNowIfRunning(bin_, user_, dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool PgTestServer::StopNow(std::string& error) {
    return Ctl(bin_, user_, dir_, {"-m", "immediate", "stop"}, error);
}

bool PgTestServer::StartAgain(std::string& error) {
    return Ctl(bin_, user_, dir_, {"start"}, error);
}

PgTestServer* PgTestServer::Shared(std::string& error) {
    static std::string startError;
    // Started only at the first call, once per program; a failed start is remembered, and every
    // later call gets the same error and nullptr.
    static std::unique_ptr<PgTestServer> server = Start(startError);
    error = startError;
    return server.get();
}

std::string PgTestServer::NewDatabase(std::string& error) {
    // Databases are named t1, t2, ..., a fresh name on each call.
    const std::string name = "t" + std::to_string(++databases_);
    if (!Admin(dir_, "CREATE DATABASE " + name, error)) {
        return {};
    }
    return "postgresql://vantoro@/" + name + "?host=" + dir_;
}

PgStandbyPair::PgStandbyPair(std::string dir, std::string bin, std::string user)
    : dir_(std::move(dir)), bin_(std::move(bin)), user_(std::move(user)) {}

PgStandbyPair::~PgStandbyPair() {
    // The standby is stopped before the primary.
    StopNowIfRunning(bin_, user_, dir_ + "/standby");
    StopNowIfRunning(bin_, user_, dir_ + "/primary");
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::unique_ptr<PgStandbyPair> PgStandbyPair::Start(std::string& error) {
    std::string bin;
    std::string dir;
    std::string user;
    if (!MakeServerDir(bin, dir, user, error)) {
        return nullptr;
    }
    auto pair = std::make_unique<PgStandbyPair>(dir, bin, user);
    const std::string primary = dir + "/primary";
    const std::string standby = dir + "/standby";
    for (const std::string& home : {primary, standby}) {
        std::error_code ec;
        fs::create_directory(home, ec);
        // MakeServerDir changed the owner of the top folder only, so each subfolder is handed to
        // the same user here.
        const passwd* pw = user.empty() ? nullptr : ::getpwnam(user.c_str());
        if (ec || (pw != nullptr && ::chown(home.c_str(), pw->pw_uid, pw->pw_gid) != 0)) {
            error = "cannot make " + home;
            return nullptr;
        }
    }
    // The database is created before the copy, so the standby has it as well.
    if (!InitCluster(bin, user, primary, error) || !Ctl(bin, user, primary, {"start"}, error) ||
        !Admin(primary, "CREATE DATABASE vantoro", error)) {
        return nullptr;
    }
    // The standby: a copy that streams from the primary (-R writes where from); its own
    // socket, and no synchronous standby of its own, so that once promoted it commits.
    const std::string log = standby + "/setup.log";
    // -R writes the settings that make the copy stream from the primary; -X stream includes the
    // WAL needed to start, and -c fast asks for an immediate checkpoint.
    if (Run({bin + "/pg_basebackup", "-D", DataOf(standby), "-h", primary, "-U", "vantoro", "-R",
             "-X", "stream", "-c", "fast", "--no-sync"},
            user, log) != 0) {
        error = "pg_basebackup failed: " + ReadAll(log);
        return nullptr;
    }
    {
        std::ofstream conf(DataOf(standby) + "/postgresql.conf", std::ios::app);
        // Without this the copied configuration would put the standby's socket in the primary's
        // folder.
        conf << "unix_socket_directories = '" << standby << "'\nsynchronous_standby_names = ''\n";
    }
    // Synchronous replication is switched on only after the standby runs, and pg_reload_conf
    // applies it without a restart.
    if (!Ctl(bin, user, standby, {"start"}, error) ||
        !Admin(primary, "ALTER SYSTEM SET synchronous_standby_names = '*'", error) ||
        !Admin(primary, "SELECT pg_reload_conf()", error)) {
        return nullptr;
    }
    // Every commit on the primary now waits for the standby to have it: a registration
    // answered before the failover is in the promoted database.
    std::string state;
    // Polled up to 300 times, 100 ms apart, so about 30 seconds before giving up.
    for (int i = 0; i < 300 && state != "sync"; ++i) {
        if (!Admin(primary, "SELECT sync_state FROM pg_stat_replication", error, &state)) {
            return nullptr;
        }
        if (state != "sync") {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (state != "sync") {
        // `state` may be empty here if the standby never connected at all.
        error = "the standby never became synchronous (" + state + ")";
        return nullptr;
    }
    return pair;
}

std::string PgStandbyPair::ConnectionString() const {
    // libpq tries the hosts in order and keeps the first that accepts writes, so after a promotion
    // this reaches the standby.
    return "postgresql://vantoro@/vantoro?host=" + dir_ + "/primary," + dir_ +
           "/standby&target_session_attrs=read-write";
}

std::string PgStandbyPair::PrimaryOnly() const {
    return "postgresql://vantoro@/vantoro?host=" + dir_ + "/primary";
}

std::string PgStandbyPair::StandbyOnly() const {
    return "postgresql://vantoro@/vantoro?host=" + dir_ + "/standby";
}

bool PgStandbyPair::StopPrimaryNow(std::string& error) {
    return Ctl(bin_, user_, dir_ + "/primary", {"-m", "immediate", "stop"}, error);
}

bool PgStandbyPair::PromoteStandby(std::string& error) {
    return Ctl(bin_, user_, dir_ + "/standby", {"promote"}, error);
}

}  // namespace vantoro::test
