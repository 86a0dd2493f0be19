// A server program run as a child for a test or a bench: its output to a log file, ended
// with `endSignal` (and waited for) when the object goes; and the ports it wrote to its
// port file once it is listening.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vantoro::test {

class ServerProcess {
  public:
    // `args` start with the program; `env` comes before this process's own environment,
    // so it wins. Standard output and error both go to `logFile`.
    ServerProcess(std::vector<std::string> args, const std::vector<std::string>& env,
                  const std::string& logFile, int endSignal = SIGKILL)
        : endSignal_(endSignal) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        for (char** e = environ; *e != nullptr; ++e) {
            envText.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, endSignal_);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void Signal(int number) {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }
    void Kill() {
        Signal(SIGKILL);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t Pid() const { return pid_; }

    // The exit status once it ended by itself within `limit`; -1 while still running.
    int ExitWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int endSignal_;
};

// The HTTPS and UDP ports a server wrote to its port file, once it did (about 30 s at
// most); {0, 0} when it never did.
inline std::pair<int, int> WaitForPorts(const std::string& portFile) {
    for (int i = 0; i < 600; ++i) {
        std::ifstream in(portFile);
        int https = 0;
        int udp = 0;
        if (in >> https >> udp && https > 0 && udp > 0) {
            return {https, udp};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {0, 0};
}

}  // namespace vantoro::test
