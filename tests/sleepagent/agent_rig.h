// One sleep agent in a whole local setting: the scripted HTTPS server on 127.0.0.1:443
// with certificates made now, the substitute controller logging to a file, a fixture tree
// behind VANTORO_SYSROOT whose wake-capable adapter is the loopback interface, and the
// stand-in logind (mode "inhibit") on a private bus.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/linux/system_bus.h"
#include "tests/arming/private_bus.h"
#include "tests/support/capture_file.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"

#ifndef VANTORO_SLEEP_AGENT
#error "VANTORO_SLEEP_AGENT must name the built vantoro-sleep-agent"
#endif

extern char** environ;

namespace vantoro::test {

inline std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline int Occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

inline std::string BodyOf(const std::string& request) {
    const std::size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// Polls `done` every 20 ms for at most `limit`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The agent as a child process with its standard error in a file; SIGKILLed if still
// running when the object goes.
class AgentProcess {
  public:
    AgentProcess() = default;
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess() { Kill(SIGKILL); }

    // `prefix`: a program that runs the agent (setpriv, to take its capabilities away).
    bool Start(const std::string& log, std::vector<std::string> args = {},
               std::vector<std::string> prefix = {}) {
        log_ = log;
        std::vector<std::string> argv = std::move(prefix);
        argv.push_back(VANTORO_SLEEP_AGENT);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        const int failed = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
        }
        return pid_ > 0;
    }
    // Signals the agent and reaps it; its exit status, or -1 when a signal ended it.
    int Kill(int signal) {
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, signal);
        return Reap();
    }
    int Reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t Pid() const { return pid_; }
    std::string Log() const { return ReadWholeFile(log_); }
    bool WaitForLog(const std::string& text, int times = 1) const {
        return WaitUntil([&] { return Occurrences(Log(), text) >= times; });
    }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

struct RigOptions {
    std::vector<ScriptStep> script{ScriptStep::Answer(200, "Success")};
    std::string settings = "server = localhost\nid = agent-pc\n";
    int resumeDelayMs = 300;  // below 0: asleep until Resume()
    int inhibitDelayMaxMs = 5000;
};

class AgentRig {
  public:
    AgentRig() : scratch_(MakeTempDir("sleep-agent")), dir_(scratch_.Path()) {}

    // `error` says what failed; `skip` is set when the machine cannot hold port 443.
    bool Start(const RigOptions& options, std::string& error, bool& skip) {
        skip = false;
        const std::optional<TestCerts> certs = MakeTestCerts(dir_ + "/certs", &error);
        if (!certs) {
            return false;
        }
        // The URL is "https://" + server + "/wowinfo.php": the server must be on 443.
        if (!server_.Start(certs->server.cert, certs->server.key, options.script, 443, &error)) {
            skip = true;
            return false;
        }
        server_.SetCaptureFile(Capture());
        const std::string entry =
            dir_ + "/sysroot/etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000";
        std::filesystem::create_directories(entry);
        std::ofstream(entry + "/QzHwCapability", std::ios::binary) << std::string("\x08\0\0\0", 4);
        std::ofstream(entry + "/NetCfgInstanceId", std::ios::binary) << std::string("lo\0", 3);
        WriteSettings(options.settings);

        setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
        setenv("VANTORO_SUBSTITUTE_LOG", ControllerLog().c_str(), 1);
        setenv("VANTORO_SYSROOT", (dir_ + "/sysroot").c_str(), 1);
        setenv("LD_LIBRARY_PATH", std::filesystem::path(VANTORO_SLEEP_AGENT).parent_path().c_str(),
               1);
        setenv("SNAPSHOT_FILES", (ControllerLog() + ":" + Capture()).c_str(), 1);
        setenv("RESUME_DELAY_MS", std::to_string(options.resumeDelayMs).c_str(), 1);
        setenv("INHIBIT_DELAY_MAX_MS", std::to_string(options.inhibitDelayMaxMs).c_str(), 1);
        std::filesystem::create_directories(dir_ + "/bus");
        return logind_.Start(dir_ + "/bus", "inhibit", VANTORO_LOGIND_STANDIN, error);
    }

    void WriteSettings(const std::string& text) const {
        std::filesystem::create_directories(dir_ + "/sysroot/etc/vantoro");
        const std::string path = SettingsFile();
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), 0600);
    }

    // Starts an agent and waits until it holds its inhibitor.
    bool StartAgent(AgentProcess& agent, const std::string& name,
                    std::vector<std::string> prefix = {}) const {
        return agent.Start(dir_ + "/" + name + ".log", {}, std::move(prefix)) &&
               agent.WaitForLog("waiting for a sleep");
    }

    // What the stand-in's test interface offers: AnnounceSleep (a lid closes) and
    // AnnounceResume (with a negative resume delay).
    bool Call(const char* method) const {
        const Bus bus = OpenSystemBus();
        BusError error;
        return bus && sd_bus_call_method(bus.get(), "org.freedesktop.login1",
                                         "/org/freedesktop/login1", "org.vantoro.LogindStandin",
                                         method, error.get(), nullptr, "") >= 0;
    }

    // What the desktop's menu asks of logind: Suspend or Hibernate, not interactive.
    bool CallManager(const char* method) const {
        const Bus bus = OpenSystemBus();
        BusError error;
        return bus &&
               sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", method, error.get(), nullptr,
                                  "b", 0) >= 0;
    }

    std::string Events() const { return logind_.EventText(); }
    std::string EventsPath() const { return logind_.Events(); }
    bool WaitForEvent(const std::string& line, int times = 1) const {
        return WaitUntil([&] { return Occurrences(Events(), line + "\n") >= times; });
    }
    // Where the stand-in copied a file when it saw the `n`th inhibitor released.
    std::string AtReleasePath(int n, const std::string& file) const {
        return logind_.Events() + ".release" + std::to_string(n) + "." +
               std::filesystem::path(file).filename().string();
    }
    std::string AtRelease(int n, const std::string& file) const {
        return ReadWholeFile(AtReleasePath(n, file));
    }
    std::vector<std::string> Bodies() const {
        std::vector<std::string> bodies;
        for (const std::string& request : server_.Requests()) {
            bodies.push_back(BodyOf(request));
        }
        return bodies;
    }

    std::string ControllerLog() const { return dir_ + "/controller.log"; }
    std::string Capture() const { return dir_ + "/capture"; }
    std::string SettingsFile() const { return dir_ + "/sysroot/etc/vantoro/sleep-agent.conf"; }
    std::string MarkFile() const { return dir_ + "/sysroot/var/lib/vantoro-sleep-agent/armed"; }
    std::string Sysroot() const { return dir_ + "/sysroot"; }

  private:
    RemovedAtEnd scratch_;
    std::string dir_;
    HttpsTestServer server_;
    PrivateLogind logind_;
};

}  // namespace vantoro::test
