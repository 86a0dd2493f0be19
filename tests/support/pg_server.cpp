#include "tests/support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    int bestVersion = -1;
    std::error_code ec;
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
        argv = {"/usr/sbin/runuser", "-u", user, "--"};
    }
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<PgTestServer> Start(std::string& error) {
    const std::string bin = FindBin();
    if (bin.empty()) {
        error = "no PostgreSQL server under /usr/lib/postgresql (scripts/setup.sh installs it)";
        return nullptr;
    }
    const std::string dir = MakeTempDir("vantoro-pg");
    if (dir.empty()) {
        error = "cannot make a temporary folder";
        return nullptr;
    }
    std::string user;
    if (::geteuid() == 0) {
        user = "nobody";
        const passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error = "cannot hand " + dir + " to nobody";
            fs::remove_all(dir);
            return nullptr;
        }
    }
    // From here the destructor stops whatever started and removes the folder.
    auto server = std::make_unique<PgTestServer>(dir, bin, user);
    const std::string data = dir + "/data";
    const std::string log = dir + "/setup.log";
    if (Run({bin + "/initdb", "-D", data, "-U", "vantoro", "--auth=trust", "-E", "UTF8",
             "--locale=C", "--no-sync"},
            user, log) != 0) {
        error = "initdb failed: " + ReadAll(log);
        return nullptr;
    }
    {
        // The socket in our folder only, no TCP; durability is not what these tests test.
        std::ofstream conf(data + "/postgresql.conf", std::ios::app);
        conf << "listen_addresses = ''\nunix_socket_directories = '" << dir
             << "'\nfsync = off\nmax_connections = 40\n";
    }
    if (Run({bin + "/pg_ctl", "-D", data, "-l", dir + "/server.log", "-w", "-t", "60", "start"},
            user, log) != 0) {
        error = "pg_ctl start failed: " + ReadAll(log) + ReadAll(dir + "/server.log");
        return nullptr;
    }
    return server;
}

}  // namespace

PgTestServer::PgTestServer(std::string dir, std::string bin, std::string user)
    : dir_(std::move(dir)), bin_(std::move(bin)), user_(std::move(user)) {}

PgTestServer::~PgTestServer() {
    const std::string data = dir_ + "/data";
    std::error_code ec;
    if (fs::exists(data + "/postmaster.pid", ec)) {
        Run({bin_ + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "-t", "60", "stop"}, user_,
            dir_ + "/setup.log");
    }
    fs::remove_all(dir_, ec);
}

bool PgTestServer::StopNow(std::string& error) {
    const std::string log = dir_ + "/setup.log";
    if (Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "60", "stop"},
            user_, log) != 0) {
        error = "pg_ctl stop failed: " + ReadAll(log);
        return false;
    }
    return true;
}

bool PgTestServer::StartAgain(std::string& error) {
    const std::string log = dir_ + "/setup.log";
    if (Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60",
             "start"},
            user_, log) != 0) {
        error = "pg_ctl start failed: " + ReadAll(log);
        return false;
    }
    return true;
}

PgTestServer* PgTestServer::Shared(std::string& error) {
    static std::string startError;
    static std::unique_ptr<PgTestServer> server = Start(startError);
    error = startError;
    return server.get();
}

std::string PgTestServer::NewDatabase(std::string& error) {
    const std::string name = "t" + std::to_string(++databases_);
    const std::string admin = "postgresql://vantoro@/postgres?host=" + dir_;
    UniquePtrWith<PGconn, PQfinish> conn(PQconnectdb(admin.c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = conn ? PQerrorMessage(conn.get()) : "out of memory";
        return {};
    }
    UniquePtrWith<PGresult, PQclear> r(PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        error = PQerrorMessage(conn.get());
        return {};
    }
    return "postgresql://vantoro@/" + name + "?host=" + dir_;
}

}  // namespace vantoro::test
