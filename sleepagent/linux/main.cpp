// vantoro-sleep-agent: arms the wake controller and registers with the server before every
// sleep logind makes (lid, idle, power button, the desktop's own menu), and withdraws the
// registration after the resume. Runs in the foreground; its lines go to standard error.
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/adapter.h"
#include "adapter/linux/held_bus.h"
#include "arming/arm_and_suspend.h"
#include "controller/controller.h"
#include "registration/exchange_within.h"
#include "registration/linux/https_client.h"
#include "sleepagent/linux/agent_loop.h"
#include "sleepagent/linux/check.h"
#include "sleepagent/linux/controller_file.h"
#include "sleepagent/linux/mark_board.h"
#include "sleepagent/linux/settings_file.h"

namespace {

// The arming's worker and the loop both write lines: one at a time, whole.
void Log(std::string_view line) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

constexpr const char* kHelp =
    "Usage: vantoro-sleep-agent [--config FILE] [--check]\n"
    "Arms the wake controller and registers with the registration server before every\n"
    "sleep or hibernation that logind announces, holding the sleep back with a delay\n"
    "inhibitor for at most the budget; withdraws the registration after the resume.\n"
    "Runs in the foreground until SIGTERM or SIGINT; its lines go to standard error.\n"
    "\n"
    "  --config FILE  the settings (default /etc/vantoro/sleep-agent.conf):\n"
    "                 server = NAME, id = ID, ack = yes|no, budget_ms = 500..4500,\n"
    "                 controller_library = /PATH/libVantoroDLL.so, overwrite = yes|no\n"
    "  --check        say what the next sleep would do and why: the settings, every\n"
    "                 adapter with the driver entry it rests on, the controller's\n"
    "                 answer, the server's name and a TLS handshake with it, the lease;\n"
    "                 nothing is armed or registered\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Driver entries: /etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/NAME/,\n"
    "one folder per adapter, written by the controller vendor's installer (or by\n"
    "vantoro-wol-setup for the wake proxy): QzHwCapability holds 4 bytes, little-endian,\n"
    "with bit 0x8 set for an adapter that carries the wake controller; NetCfgInstanceId\n"
    "holds the interface's name (as `ip link` shows it) and a NUL byte.\n"
    "\n"
    "Exit status: 0 after a signal, 1 when logind or the system bus cannot be used,\n"
    "2 for a bad command line or a missing, unsafe or malformed settings file.\n"
    "With --check: 0 when the next sleep would be armed, 1 when it would not, 2 for\n"
    "refused settings.\n";

int Usage() {
    std::fputs(kHelp, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantoro;
    // The identifier's 8-bit conversion uses the locale's character set, as in the dialog.
    std::setlocale(LC_ALL, "");

    std::string path = SettingsPath();
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("vantoro-sleep-agent " VANTORO_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else {
            return Usage();
        }
    }
    if (check) {
        return RunCheck(path, stdout);
    }
    std::string error;
    const std::optional<AgentSettings> settings = LoadSettingsFile(path, error);
    if (!settings) {
        Log(error);
        return 2;
    }

    // Blocked before any thread starts, so that only the loop's signal source sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    // The HTTPS client is loaded now, so that a sleep's budget does not pay for it.
    if (std::string httpsError; !LoadHttpsClient(httpsError)) {
        Log(httpsError);
    }
    // Its handle too, made while idle and kept between sleeps.
    const KeptHttpsClient keptClient;

    // A library that cannot be used is reported now and leaves a refusing controller;
    // every sleep then says why it is not armed.
    std::string controllerProblem;
    const std::unique_ptr<Controller> controller =
        settings->controllerLibrary.empty()
            ? LoadController(&controllerProblem)
            : LoadControllerFile(settings->controllerLibrary, controllerProblem);
    if (!controllerProblem.empty()) {
        Log(controllerProblem);
    }
    // The folder of the agent's mark and of the registrations it has left.
    if (std::string folderError; !MakePrivateFolder(AgentStateFolder(), folderError)) {
        Log(folderError);
    }
    RegistrationMemoryFile memory(RegistrationsPath(), [](std::string_view line) {
        Log(JoinLine({"registrations: ", line}));
    });
    // One bus connection for every sleep's lease query, opened while idle; only the
    // arming's worker uses it.
    HeldSystemBus leaseBus;
    leaseBus.Get();
    const std::unique_ptr<DhcpRecordSource> leaseRecords = MakeSystemDhcpRecords(leaseBus);
    FileMarkBoard marks;
    AgentPorts ports{.controller = *controller,
                     .network = SystemNetwork(),
                     .findAdapter = [](std::string& why) { return FindWakeAdapter(why); },
                     .adapter = SelectedAdapter,
                     .lease =
                         [&leaseRecords](const MacAddress& mac) {
                             return GetDhcpLeaseRemaining(*leaseRecords, SystemClock(), mac);
                         },
                     .random = SystemRandom(),
                     .exchangeWithin = ExchangeWithin,
                     .transport = SystemTransport(),
                     .sleep = SystemSleep,
                     .marks = marks,
                     .log = Log,
                     .memory = &memory,
                     .controllerProblem = controllerProblem};
    SleepCycle cycle(*settings, ports);
    Log(JoinLine({"vantoro-sleep-agent: \"", settings->id, "\" at ", settings->server, ", budget ",
                  std::to_string(settings->budget.count()), " ms"}));
    AgentLoop loop(cycle, settings->budget, Log);
    return loop.Run();
}
