// A private system bus with a stand-in logind, for the Linux power tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// posix_spawn is given the current environment, so children spawned after the setenv in Start see
// the private bus address.
extern char** environ;

namespace vantoro::test {

// Owns one child process: terminated and reaped when the object goes.
class ChildProcess {
  public:
    ChildProcess() = default;
    // argv is taken by value so the strings outlive the char pointers taken into them; args[0] is
    // used as the path, so it must be a full path. A failed spawn leaves pid_ at -1, so Started
    // reports false.
    explicit ChildProcess(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The moved-from object keeps -1, so only one object ever signals and reaps the child.
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    // Any child already owned is stopped and reaped before the new one is taken over.
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            Stop();
            pid_ = other.pid_;
            other.pid_ = -1;
        }
        return *this;
    }

    bool Started() const { return pid_ > 0; }

    // Waits for the child to end by itself; its exit status, or -1.
    int Wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        // Blocks until the child ends; pid_ goes to -1 so the destructor does not signal a reaped
        // process. A child ended by a signal reports -1.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Stop() {
        if (pid_ > 0) {
            // SIGTERM and then a blocking waitpid, so the child is reaped rather than left behind.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    struct stat info {};
    // Polls with stat every 20 ms until the path exists, so a 10 s limit allows about 500 checks
    // before giving up with false.
    while (stat(path.c_str(), &info) != 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Removes a test's directory when the test ends.
class RemovedAtEnd {
  public:
    explicit RemovedAtEnd(std::string dir) : dir_(std::move(dir)) {}
    ~RemovedAtEnd() {
        std::error_code ignored;
        // The error_code overload keeps a missing or half-removed directory from throwing out of
        // the destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    const std::string& Path() const { return dir_; }

  private:
    std::string dir_;
};

// dbus-daemon on a socket in `dir`, exported as DBUS_SYSTEM_BUS_ADDRESS, with the
// python3-dbusmock logind template taught `mode` by tests/support/logind_standin.py.
// Every call and signal of the stand-in is appended to Events().
class PrivateLogind {
  public:
    PrivateLogind() = default;
    ~PrivateLogind() {
        mock_.Stop();
        daemon_.Stop();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    PrivateLogind(const PrivateLogind&) = delete;
    PrivateLogind& operator=(const PrivateLogind&) = delete;

    // `error` says what failed when the result is false.
    bool Start(const std::string& dir, const std::string& mode, const std::string& standin,
               std::string& error) {
        // Set before anything can fail, so the destructor cleans up the directory even after a
        // failed Start.
        dir_ = dir;
        const std::string socket = dir + "/system_bus_socket";
        // A system-type bus on a socket inside `dir`, whose default policy allows any user to own
        // names, send and receive, so an unprivileged test can serve the logind name.
        std::ofstream(dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        // --nofork keeps dbus-daemon as the spawned process itself, so Stop terminates the daemon
        // and not a parent that has already exited.
        daemon_ = ChildProcess({"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf",
                                "--nofork", "--nosyslog"});
        // The socket file appearing is taken as the sign that the daemon is listening; it is given
        // up to 10 s.
        if (!daemon_.Started() || !WaitForFile(socket, std::chrono::seconds(10))) {
            error = "dbus-daemon did not start";
            return false;
        }
        // Overwrites any existing value, before the mock is spawned, so both the mock and the code
        // under test use the private bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        mock_ = ChildProcess(
            {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
        ChildProcess teach({"/usr/bin/python3", standin, mode, Events()});
        if (!mock_.Started() || teach.Wait() != 0) {
            error = "the stand-in logind did not start (python3-dbusmock under /usr/bin/python3)";
            return false;
        }
        return true;
    }

    std::string Events() const { return dir_ + "/events"; }
    std::string EventText() const { return ReadWholeFile(Events()); }

  private:
    std::string dir_;
    ChildProcess daemon_;
    ChildProcess mock_;
};

}  // namespace vantoro::test
