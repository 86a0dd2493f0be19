// Start-up on Linux: the display check, and the real executable started as a user would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/display_check.h"

namespace vantoro {
namespace {

namespace fs = std::filesystem;

TEST(DisplayCheck, AnyDisplayOrChosenPlatformWillDo) {
    const struct {
        const char* display;
        const char* wayland;
        const char* platform;
        bool available;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},  // set but empty counts as unset
        {":0", nullptr, nullptr, true},
        {nullptr, "wayland-0", nullptr, true},
        {nullptr, nullptr, "offscreen", true},
        {"", nullptr, "xcb", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayAvailable(c.display, c.wayland, c.platform), c.available)
            << (c.display ? c.display : "null") << " " << (c.wayland ? c.wayland : "null") << " "
            << (c.platform ? c.platform : "null");
    }
}

TEST(DisplayCheck, TextSaysHowToRunInAVirtualDisplay) {
    const std::string text = NoDisplayText("/opt/vantoro/bin/VantoroSample");
    EXPECT_NE(text.find("\n  xvfb-run -a /opt/vantoro/bin/VantoroSample\n"), std::string::npos)
        << text;
    // Never the program's own folder on the loader's path: the substitute may live there.
    EXPECT_EQ(text.find("LD_LIBRARY_PATH"), std::string::npos) << text;
    EXPECT_EQ(text.find("/opt/vantoro/bin "), std::string::npos) << text;
}

// One run of the real executable with exactly the given environment.
struct Child {
    pid_t pid = -1;
    int errFd = -1;
};

Child Start(const std::vector<std::string>& environment) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string program = VANTORO_APP_PATH;
    char* argv[] = {program.data(), nullptr};
    Child run;
    EXPECT_EQ(posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    run.errFd = pipeFds[0];
    return run;
}

std::string ReadAll(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

std::vector<std::string> BaseEnvironment() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8"};
    // The sanitizer settings of the test run reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

TEST(Startup, WithoutADisplayItSaysHowToRunAndFails) {
    Child run = Start(BaseEnvironment());
    const std::string err = ReadAll(run.errFd);
    int status = 0;
    ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ends by itself instead of Qt's abort";
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(err.find("xvfb-run -a"), std::string::npos) << err;
    EXPECT_NE(err.find(VANTORO_APP_PATH), std::string::npos) << err;
}

// One start of the tool with a wake-capable adapter in a fixture tree and the substitute
// library on the loader's path, stopped once the dialog's initialisation has asked the
// controller (the dialog then waits for its user): the controller's calls, what the tool
// wrote on standard error, whether it was still running, and the files it had mapped then.
struct InitialisedRun {
    std::string calls;
    std::string err;
    bool stillRunning = false;
    std::string maps;
};

InitialisedRun RunToTheDialogsInitialisation() {
    const fs::path root =
        fs::temp_directory_path() / ("vantoro-startup-" + std::to_string(getpid()));
    const fs::path entry = root / "etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000";
    fs::create_directories(entry);
    std::ofstream(entry / "QzHwCapability", std::ios::binary).write("\x08\0\0\0", 4);
    std::ofstream(entry / "NetCfgInstanceId", std::ios::binary).write("lo\0", 3);
    const fs::path log = root / "substitute.log";

    std::vector<std::string> env = BaseEnvironment();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("VANTORO_SYSROOT=" + root.string());
    env.push_back("VANTORO_SUBSTITUTE_LOG=" + log.string());
    env.push_back("LD_LIBRARY_PATH=" + fs::path(VANTORO_APP_PATH).parent_path().string());
    Child run = Start(env);

    InitialisedRun result;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        result.calls = text.str();
        if (result.calls.find("VantoroSupportS5") != std::string::npos) break;
        int status = 0;
        if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
            run.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    result.stillRunning = run.pid > 0;
    if (result.stillRunning) {
        std::ifstream maps("/proc/" + std::to_string(run.pid) + "/maps");
        std::stringstream text;
        text << maps.rdbuf();
        result.maps = text.str();
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
    }
    result.err = ReadAll(run.errFd);
    fs::remove_all(root);
    return result;
}

// Start-up reaches the dialog's initialisation: the controller is loaded and asked.
TEST(Startup, RunsTheDialogsInitialisationAgainstTheLoadedController) {
    const InitialisedRun run = RunToTheDialogsInitialisation();
    EXPECT_TRUE(run.stillRunning) << "the dialog stays open: " << run.err;
    const auto initSp = run.calls.find("VantoroInitSp");
    ASSERT_NE(initSp, std::string::npos) << run.calls << run.err;
    EXPECT_LT(initSp, run.calls.find("VantoroSupportS5")) << run.calls;
    EXPECT_EQ(run.err.find("missing"), std::string::npos) << run.err;
}

// The dialog has taken its icons before it asks the controller; they are built in, so
// none of Qt's image format plugins (nor the libraries behind them) is loaded for them.
TEST(Startup, TheIconNeedsNoImagePlugin) {
    const InitialisedRun run = RunToTheDialogsInitialisation();
    ASSERT_TRUE(run.stillRunning) << run.err;
    ASSERT_NE(run.maps.find("libQt6Gui"), std::string::npos) << "not the maps of the tool";
    for (const char* library : {"/imageformats/", "libjpeg"}) {
        EXPECT_EQ(run.maps.find(library), std::string::npos) << library << " is loaded";
    }
}

}  // namespace
}  // namespace vantoro
