// vantoro-sleep-agent.exe under the service control manager (Wine's own, in the test's
// prefix): it reports RUNNING with the power events among its controls, stops on STOP,
// and a refused settings file stops it with its own exit code 2 and the reason logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/win32/unique_handle.h"
#include "tests/sleepagent/win32_agent_rig.h"

#ifndef VANTORO_SLEEP_AGENT_EXE
#error "VANTORO_SLEEP_AGENT_EXE must name the built vantoro-sleep-agent.exe"
#endif

namespace vantoro::test {
namespace {

struct ServiceHandleTraits {
    using Type = SC_HANDLE;
    static SC_HANDLE None() { return nullptr; }
    static bool Valid(SC_HANDLE handle) { return handle != nullptr; }
    static void Close(SC_HANDLE handle) { ::CloseServiceHandle(handle); }
};
using ServiceHandle = UniqueResource<ServiceHandleTraits>;

constexpr const wchar_t* kName = L"VantoroSleepAgent";

// Polls the service every 50 ms for at most 30 s until `done` holds for its status.
bool WaitForStatus(SC_HANDLE service, SERVICE_STATUS& status,
                   const std::function<bool(const SERVICE_STATUS&)>& done) {
    for (int i = 0; i < 600; ++i) {
        if (::QueryServiceStatus(service, &status) && done(status)) {
            return true;
        }
        ::Sleep(50);
    }
    return false;
}

// Starts the service. Wine's manager refuses a start with ERROR_SERVICE_DATABASE_LOCKED
// after 3 s while another service is still starting, and with ERROR_SERVICE_REQUEST_TIMEOUT
// when the process took 10 s to connect; in a fresh prefix on a loaded machine its own boot
// services can take that long, so the start is tried again, for at most 20 tries and 90 s.
// A start that went through after all (ERROR_SERVICE_ALREADY_RUNNING) is a start.
bool StartWhenTheManagerIsFree(SC_HANDLE service, DWORD& error) {
    const ULONGLONG until = ::GetTickCount64() + 90000;
    for (int i = 0; i < 20 && ::GetTickCount64() < until; ++i) {
        if (::StartServiceW(service, 0, nullptr)) {
            return true;
        }
        error = ::GetLastError();
        if (error == ERROR_SERVICE_ALREADY_RUNNING) {
            return true;
        }
        if (error != ERROR_SERVICE_DATABASE_LOCKED && error != ERROR_SERVICE_REQUEST_TIMEOUT) {
            return false;
        }
        ::Sleep(50);
    }
    return false;
}

// The service as the README's "sc create" makes it, removed again with the object.
class InstalledService {
  public:
    InstalledService(SC_HANDLE manager, const std::wstring& commandLine) {
        // A service left by an earlier run that was cut short.
        if (const ServiceHandle old(::OpenServiceW(manager, kName, SERVICE_ALL_ACCESS)); old) {
            SERVICE_STATUS status{};
            ::ControlService(old.get(), SERVICE_CONTROL_STOP, &status);
            WaitForStatus(old.get(), status, [](const SERVICE_STATUS& s) {
                return s.dwCurrentState == SERVICE_STOPPED;
            });
            ::DeleteService(old.get());
        }
        service_ = ServiceHandle(
            ::CreateServiceW(manager, kName, L"Vantoro sleep agent", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    ~InstalledService() {
        if (service_) {
            SERVICE_STATUS status{};
            if (::QueryServiceStatus(service_.get(), &status) &&
                status.dwCurrentState != SERVICE_STOPPED) {
                ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
                WaitForStatus(service_.get(), status, [](const SERVICE_STATUS& s) {
                    return s.dwCurrentState == SERVICE_STOPPED;
                });
            }
            ::DeleteService(service_.get());
        }
    }
    InstalledService(const InstalledService&) = delete;
    InstalledService& operator=(const InstalledService&) = delete;
    SC_HANDLE get() const { return service_.get(); }

  private:
    ServiceHandle service_;
};

struct ServiceCase {
    const char* name;
    const char* settings;
    bool runs;             // reaches RUNNING and is stopped by the test
    DWORD exitCode;        // the service's own exit code once stopped
    const char* lastLine;  // a part of the log's last line
};

void PrintTo(const ServiceCase& c, std::ostream* out) {
    *out << c.name;
}

class AgentService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(AgentService, RunsUnderTheServiceControlManager) {
    const ServiceCase& c = GetParam();
    TempFolder folder("vantoro-service-test");
    const std::filesystem::path config = folder.Path() / "sleep-agent.conf";
    {
        std::ofstream out(config, std::ios::binary);
        out << c.settings;
    }
    std::wstring program = VANTORO_SLEEP_AGENT_EXE;
    std::replace(program.begin(), program.end(), L'/', L'\\');
    const std::wstring commandLine = L"\"" + program + L"\" --config \"" + config.wstring() +
                                     L"\" --data \"" + folder.Path().wstring() + L"\"";
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager) << ::GetLastError();
    const InstalledService service(manager.get(), commandLine);
    ASSERT_NE(service.get(), nullptr) << ::GetLastError();
    DWORD startError = 0;
    ASSERT_TRUE(StartWhenTheManagerIsFree(service.get(), startError)) << startError;

    const std::filesystem::path log = folder.Path() / "sleep-agent.log";
    SERVICE_STATUS status{};
    if (c.runs) {
        ASSERT_TRUE(WaitForStatus(service.get(), status, [](const SERVICE_STATUS& s) {
            return s.dwCurrentState == SERVICE_RUNNING;
        })) << status.dwCurrentState;
        EXPECT_EQ(status.dwControlsAccepted &
                      (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT),
                  static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                     SERVICE_ACCEPT_POWEREVENT));
        EXPECT_NE(ReadWhole(log).find(" waiting for a suspend\r\n"), std::string::npos)
            << ReadWhole(log);
        ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
            << ::GetLastError();
    }
    ASSERT_TRUE(WaitForStatus(service.get(), status, [](const SERVICE_STATUS& s) {
        return s.dwCurrentState == SERVICE_STOPPED;
    })) << status.dwCurrentState;
    EXPECT_EQ(status.dwWin32ExitCode, c.exitCode == 0
                                          ? static_cast<DWORD>(NO_ERROR)
                                          : static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.exitCode);

    const std::string text = ReadWhole(log);
    std::printf("%s", text.c_str());
    std::string last = text.substr(0, text.size() >= 2 ? text.size() - 2 : 0);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find(c.lastLine), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentService,
    ::testing::Values(ServiceCase{"StartsAndStops", "server = localhost\nid = PC-SVC\n", true, 0,
                                  " stopping"},
                      ServiceCase{"RefusesABadSettingsFile", "server = localhost\n", false, 2,
                                  "sleep-agent.conf: no id set"}));

}  // namespace
}  // namespace vantoro::test
