// The Windows agent's power-event handling over the system's own parts: the substitute
// controller (its calls logged to VANTORO_SUBSTITUTE_LOG), Winsock, WinHTTP against the
// Linux-side loopback HTTPS servers of the ctest fixture (their CA in the Wine prefix's
// "Root" store), and a data folder of the test's own. Only the 3000 ms pause is recorded
// instead of slept, and the adapter is the loopback one, at an address of its own
// (127.0.0.19), so that its endpoint is not taken by another test's on 127.0.0.1.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "controller/controller.h"
#include "registration/exchange_within.h"
#include "sleepagent/win32/mark_board.h"
#include "sleepagent/win32/power_events.h"
#include "sleepagent/win32/service_control.h"
#include "tests/support/capture_file.h"

namespace vantoro::test {

inline std::string FixtureDir() {
    const char* dir = std::getenv("VANTORO_TEST_HTTPS_DIR");
    return dir != nullptr ? dir : "";
}

inline int PortOf(const std::string& kind) {
    std::ifstream in(FixtureDir() + "/" + kind + ".port");
    int port = 0;
    in >> port;
    return port;
}

inline std::vector<std::string> BodiesAt(const std::string& kind) {
    std::vector<std::string> bodies;
    for (const std::string& request : ReadCaptureFile(FixtureDir() + "/" + kind + ".requests")) {
        const std::size_t at = request.find("\r\n\r\n");
        bodies.push_back(at == std::string::npos ? std::string() : request.substr(at + 4));
    }
    return bodies;
}

inline std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The substitute controller's lines, one per call.
inline std::vector<std::string> ControllerCalls() {
    const char* path = std::getenv("VANTORO_SUBSTITUTE_LOG");
    std::vector<std::string> lines;
    if (path == nullptr) {
        return lines;
    }
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline int CountStarting(const std::vector<std::string>& lines, const std::string& head) {
    int count = 0;
    for (const std::string& line : lines) {
        count += line.rfind(head, 0) == 0 ? 1 : 0;
    }
    return count;
}

// The server text carries the fixture's port ("localhost:PORT"); the look-up of the
// keep-alive's endpoint sees only the host, as it would with the usual port.
class HostOnlyNetwork final : public Network {
  public:
    std::unique_ptr<UdpSocket> OpenUdpSocket() override { return SystemNetwork().OpenUdpSocket(); }
    std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) override {
        return SystemNetwork().LookUpLastAddress(host.substr(0, host.find(':')));
    }
};

class WinsockUser {
  public:
    WinsockUser() {
        WSADATA data{};
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockUser() {
        if (ok) {
            ::WSACleanup();
        }
    }
    WinsockUser(const WinsockUser&) = delete;
    WinsockUser& operator=(const WinsockUser&) = delete;
    bool ok = false;
};

// A folder under the temporary one, removed with the object.
class TempFolder {
  public:
    explicit TempFolder(const std::string& name) {
        wchar_t base[MAX_PATH];
        const DWORD length = ::GetTempPathW(MAX_PATH, base);
        path_ = std::filesystem::path(std::wstring(base, length)) /
                (name + "-" + std::to_string(::GetCurrentProcessId()));
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One agent as the service holds it, for the server of `kind` in the fixture.
class AgentRig {
  public:
    AgentRig(const std::string& kind, const std::string& id, std::chrono::milliseconds budget)
        : settings_{.server = "localhost:" + std::to_string(PortOf(kind)),
                    .id = id,
                    .ack = true,
                    .budget = budget} {}

    PowerEvents& Events() { return events_; }
    // One power event through the service's control handler, as Windows delivers it.
    void PowerEvent(std::uint32_t event) {
        ServiceControls controls{.events = &events_, .stop = {}};
        EXPECT_EQ(HandleServiceControl(controls, SERVICE_CONTROL_POWEREVENT, event),
                  static_cast<std::uint32_t>(NO_ERROR));
    }
    const TempFolder& Data() const { return data_; }
    std::filesystem::path MarkPath() const { return data_.Path() / "sleep-agent.armed"; }
    std::vector<int> Pauses() {
        const std::lock_guard<std::mutex> hold(lock_);
        return pauses_;
    }
    std::vector<std::string> Log() {
        const std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    bool Logged(const std::string& part) {
        for (const std::string& line : Log()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void PrintLog() {
        for (const std::string& line : Log()) {
            std::printf("  agent: %s\n", line.c_str());
        }
    }

  private:
    void Note(std::string_view line) {
        const std::lock_guard<std::mutex> hold(lock_);
        log_.emplace_back(line);
    }

    AgentSettings settings_;
    std::mutex lock_;
    std::vector<std::string> log_;
    std::vector<int> pauses_;
    TempFolder data_{"vantoro-agent-test"};
    std::unique_ptr<Controller> controller_ = LoadController();
    HostOnlyNetwork network_;
    SelectedAdapterRecord adapter_{{127, 0, 0, 19}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    WinMarkBoard marks_{data_.Path().wstring()};
    AgentPorts ports_{.controller = *controller_,
                      .network = network_,
                      .findAdapter = [](std::string&) { return true; },
                      .adapter = adapter_,
                      .lease = [](const MacAddress&) { return 3600; },
                      .random = SystemRandom(),
                      .exchangeWithin = ExchangeWithin,
                      .transport = SystemTransport(),
                      .sleep =
                          [this](int ms) {
                              const std::lock_guard<std::mutex> hold(lock_);
                              pauses_.push_back(ms);
                          },
                      .marks = marks_,
                      .log = [this](std::string_view line) { Note(line); }};
    SleepCycle cycle_{settings_, ports_};
    PowerEvents events_{cycle_, settings_.budget, [this](std::string_view line) { Note(line); }};
};

}  // namespace vantoro::test
