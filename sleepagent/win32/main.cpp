// vantoro-sleep-agent.exe: a Windows service that arms the wake controller and registers
// with the server when Windows announces a suspend (lid, idle, power button, the Start
// menu), and withdraws the registration after the resume. --console runs the same agent
// in the foreground, its events from a hidden window, for a try-out without the service
// control manager.
#include <windows.h>
#include <winsock2.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "base/win32/unique_handle.h"
#include "controller/controller.h"
#include "registration/exchange_within.h"
#include "sleepagent/win32/mark_board.h"
#include "sleepagent/win32/power_events.h"
#include "sleepagent/win32/service_control.h"
#include "sleepagent/win32/settings_file.h"

namespace {

using namespace vantoro;

// Used both in the dispatch table and when registering the control handler; the two must be the
// same name.
constexpr const wchar_t* kServiceName = L"VantoroSleepAgent";
constexpr const wchar_t* kWindowClass = L"VantoroSleepAgent";

// Printed to standard output for --help, and to standard error, with exit status 2, for any
// unknown argument or an option missing its value.
constexpr const char* kHelp =
    "Usage: vantoro-sleep-agent.exe [--console] [--config FILE] [--data FOLDER]\n"
    "A Windows service (VantoroSleepAgent) that arms the wake controller and registers with\n"
    "the registration server when Windows announces a suspend, within the budget; withdraws\n"
    "the registration after the resume.\n"
    "\n"
    "  --console        run in the foreground instead of under the service control manager,\n"
    "                   until Ctrl+C; lines go to standard error\n"
    "  --config FILE    the settings (default %ProgramData%\\Vantoro\\sleep-agent.conf):\n"
    "                   server = NAME, id = ID, ack = yes|no, budget_ms = 500..1800\n"
    "  --data FOLDER    where the log and the agent's mark are kept\n"
    "                   (default %ProgramData%\\Vantoro)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when stopped, 1 when it cannot start, 2 for a bad command line or a\n"
    "missing, unsafe or malformed settings file.\n";

// Filled once by main before either mode runs; an empty path means the default under
// AgentDataFolder.
struct Options {
    bool console = false;
    std::wstring config;
    std::wstring data;
};
Options options;

// One line at a time, whole, with the local time: the worker and the handler both write.
class Log {
  public:
    // Opens for appending, creating the file when absent and letting other processes read and
    // write it meanwhile. Only the service calls this, so in console mode every line goes to
    // standard error.
    void ToFile(const std::wstring& path) {
        file_ = UniqueHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    // The stamp is built outside the lock, then the whole line goes out in one write under it, so
    // lines from the worker and the event handler never interleave. With a four-digit year the
    // stamp is 24 characters, trailing space included, inside its 32-byte buffer.
    void Line(std::string_view line) {
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear,
                      now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        const std::string text = stamp + std::string(line) + "\r\n";
        const std::lock_guard<std::mutex> hold(lock_);
        if (file_) {
            DWORD written = 0;
            ::WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                        nullptr);
        } else {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
    }

  private:
    std::mutex lock_;
    UniqueHandle file_;
};
Log theLog;

// A plain function, handed to the ports, the memory file and PowerEvents as their log, so every
// part writes through the one Log.
void Say(std::string_view line) {
    theLog.Line(line);
}

// Starts Winsock 2.2 for the object's lifetime and cleans up only when the start succeeded;
// copying is deleted so that the cleanup runs once.
class Winsock {
  public:
    Winsock() {
        WSADATA data{};
        ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok_) {
            ::WSACleanup();
        }
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

  private:
    bool ok_ = false;
};

// Everything the agent holds while it runs, over the system's own parts.
class Agent {
  public:
    // Members are built in declaration order, not in the order of this list. controllerProblem_
    // and controller_ come before ports_, so ports_ copies the problem text after LoadController
    // has filled it, and binds a controller that already exists.
    Agent(const AgentSettings& settings, const std::wstring& data)
        : marks_(data),
          memory_(std::filesystem::path(data + L"\\sleep-agent.registrations"), Say),
          ports_{.controller = *controller_,
                 .network = SystemNetwork(),
                 .findAdapter = [](std::string& why) { return FindWakeAdapter(why); },
                 .adapter = SelectedAdapter,
                 .lease = [](const MacAddress& mac) { return GetDhcpLeaseRemaining(mac); },
                 .random = SystemRandom(),
                 .exchangeWithin = ExchangeWithin,
                 .transport = SystemTransport(),
                 .sleep = SystemSleep,
                 .marks = marks_,
                 .log = Say,
                 .memory = &memory_,
                 .controllerProblem = controllerProblem_},
          cycle_(settings, ports_),
          events_(cycle_, settings.budget, Say) {
        Say(JoinLine({"vantoro-sleep-agent: \"", settings.id, "\" at ", settings.server,
                      ", budget ", std::to_string(settings.budget.count()), " ms"}));
        // A mark left by an ended agent is withdrawn at start on the worker, not at the next
        // resume; the constructor returns without waiting for it.
        if (marks_.LeftByEndedAgent()) {
            events_.WithdrawLeftBehind();
        }
    }
    PowerEvents& Events() { return events_; }

  private:
    // Declared first, so Winsock is up before any other member is built and is cleaned up only
    // after all of them are gone.
    Winsock winsock_;
    // A library that cannot be used is reported and leaves a refusing controller; every
    // suspend then says why it is not armed.
    std::string controllerProblem_;
    // Built after controllerProblem_, which LoadController writes through the pointer.
    std::unique_ptr<Controller> controller_ = LoadController(&controllerProblem_);
    WinMarkBoard marks_;
    RegistrationMemoryFile memory_;
    AgentPorts ports_;
    SleepCycle cycle_;
    // Declared last, so it is destroyed first: its destructor joins the worker before the cycle
    // and ports that the worker uses go away.
    PowerEvents events_;
};

std::wstring DataFolder() {
    return options.data.empty() ? AgentDataFolder() : options.data;
}

// An explicit --config wins; otherwise sleep-agent.conf in the data folder. A load failure is
// logged and gives nullopt, which both modes turn into exit status 2.
std::optional<AgentSettings> Settings() {
    const std::wstring path =
        options.config.empty() ? DataFolder() + L"\\sleep-agent.conf" : options.config;
    std::string error;
    std::optional<AgentSettings> settings = LoadSettingsFile(path, error);
    if (!settings) {
        Say(error);
    }
    return settings;
}

// --console: the broadcast WM_POWERBROADCAST reaches every top-level window, shown or not.
HWND consoleWindow = nullptr;
// Set only while the console agent lives, and cleared before it is destroyed, so a later broadcast
// does not reach it.
PowerEvents* consoleEvents = nullptr;

// A suspend is handled inside the OnPowerEvent call, so this procedure blocks until the arming
// ends or its budget is spent. WM_CLOSE destroys the window, and WM_DESTROY posts the quit that
// ends the message loop.
LRESULT CALLBACK ConsoleWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_POWERBROADCAST:
            if (consoleEvents != nullptr) {
                consoleEvents->OnPowerEvent(static_cast<std::uint32_t>(wParam));
            }
            return TRUE;
        case WM_CLOSE:
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// Runs on a thread the system starts for Ctrl+C and similar signals. It only posts WM_CLOSE, so
// the window is destroyed on its own thread; returning TRUE keeps the default handler from ending
// the process at once.
BOOL WINAPI OnConsoleControl(DWORD) {
    ::PostMessageW(consoleWindow, WM_CLOSE, 0, 0);
    return TRUE;
}

// Settings are read first, so a bad file exits with 2 before a window class is registered or the
// agent is built.
int RunConsole() {
    const std::optional<AgentSettings> settings = Settings();
    if (!settings) {
        return 2;
    }
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ConsoleWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&windowClass) == 0) {
        Say("cannot register the window class for power events");
        return 1;
    }
    // The agent and consoleEvents are ready before the window exists, so the first broadcast
    // already finds them.
    Agent agent(*settings, DataFolder());
    consoleEvents = &agent.Events();
    consoleWindow = ::CreateWindowExW(0, kWindowClass, L"Vantoro sleep agent", WS_OVERLAPPED, 0, 0,
                                      0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (consoleWindow == nullptr) {
        Say("cannot make the window for power events");
        return 1;
    }
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    Say("waiting for a suspend (Ctrl+C ends)");
    MSG message{};
    // GetMessageW returns 0 after the quit message and -1 on an error; either ends the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    consoleEvents = nullptr;
    Say("stopping");
    return 0;
}

// The service: its status, the stop signal and the agent, alive from ServiceMain's start to
// its end.
struct Service {
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    // Manual-reset and unsignalled at first: once the stop control sets it, the wait in
    // ServiceMain ends and stays ended.
    UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ServiceControls controls;

    // Only the RUNNING state accepts controls, so stop, shutdown and power events come through
    // only then. A nonzero exitCode is reported as a service-specific error carrying that code;
    // for example STOPPED with 2 shows service-specific error 2. The checkpoint counts up through
    // pending states and returns to 0 in RUNNING and STOPPED.
    void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted =
            state == SERVICE_RUNNING
                ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT
                : 0;
        status.dwWin32ExitCode =
            exitCode == NO_ERROR ? NO_ERROR : static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR);
        status.dwServiceSpecificExitCode = exitCode;
        status.dwWaitHint = waitHint;
        status.dwCheckPoint =
            state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
        ::SetServiceStatus(handle, &status);
    }
};
// Set by ServiceMain before it registers the handler, so ServiceControl always finds it pointing
// at the live Service.
Service* service = nullptr;

DWORD WINAPI ServiceControl(DWORD control, DWORD eventType, LPVOID, LPVOID) {
    return HandleServiceControl(service->controls, control, eventType);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    Service state;
    service = &state;
    state.handle = ::RegisterServiceCtrlHandlerExW(kServiceName, ServiceControl, nullptr);
    if (state.handle == nullptr) {
        return;
    }
    // Runs on the control handler's thread; it only reports and signals, and ServiceMain's own
    // thread does the stopping.
    state.controls.stop = [&state] {
        // A withdrawal under way may need its pause and exchange still.
        state.Report(SERVICE_STOP_PENDING, NO_ERROR, 15000);
        ::SetEvent(state.stop.get());
    };
    state.Report(SERVICE_START_PENDING, NO_ERROR, 5000);
    const std::wstring data = DataFolder();
    ::CreateDirectoryW(data.c_str(), nullptr);
    // Opened before the settings are read, so a settings error reaches the log file.
    theLog.ToFile(data + L"\\sleep-agent.log");
    const std::optional<AgentSettings> settings = Settings();
    if (!settings) {
        // Status 2 matches the help text's status for a bad settings file.
        state.Report(SERVICE_STOPPED, 2);
        return;
    }
    {
        // The agent's scope closes before STOPPED is reported, so its destructor, which joins a
        // withdrawal under way, finishes first.
        Agent agent(*settings, data);
        state.controls.events = &agent.Events();
        state.Report(SERVICE_RUNNING);
        Say("waiting for a suspend");
        ::WaitForSingleObject(state.stop.get(), INFINITE);
        // Cleared before the agent is destroyed, so the controls no longer point at it.
        state.controls.events = nullptr;
        Say("stopping");
    }
    state.Report(SERVICE_STOPPED);
}

// StartServiceCtrlDispatcherW blocks until the service has stopped; ServiceMain runs on a thread
// it starts.
int RunService() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain},
                                    {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        // This error means the program was started outside the service control manager; that case
        // gets status 2, any other failure 1.
        if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            std::fputs(
                "vantoro-sleep-agent: not started by the service control manager; "
                "run it as the VantoroSleepAgent service, or with --console\n",
                stderr);
            return 2;
        }
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    // The wide command line keeps paths intact; CommandLineToArgvW's array is freed with
    // LocalFree.
    const std::unique_ptr<wchar_t*, decltype(&::LocalFree)> argv(
        ::CommandLineToArgvW(::GetCommandLineW(), &argc), &::LocalFree);
    if (!argv) {
        return 2;
    }
    // Arguments are taken left to right: --help and --version end at once even after other
    // options, and --config or --data given last without a value is a bad command line.
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg = argv.get()[i];
        if (arg == L"--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == L"--version") {
            std::puts("vantoro-sleep-agent " VANTORO_VERSION);
            return 0;
        }
        if (arg == L"--console") {
            options.console = true;
        } else if (arg == L"--config" && i + 1 < argc) {
            options.config = argv.get()[++i];
        } else if (arg == L"--data" && i + 1 < argc) {
            options.data = argv.get()[++i];
        } else {
            std::fputs(kHelp, stderr);
            return 2;
        }
    }
    return options.console ? RunConsole() : RunService();
}
