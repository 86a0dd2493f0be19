// vantoro-sleep-agent.exe --console as a program: the power events reach it as the
// broadcast WM_POWERBROADCAST at its hidden window, sent here by another process, and
// WM_CLOSE ends it. Its server text names the fixture's port, which the system's
// look-up of the keep-alive's endpoint cannot take: the sleep is tried and not registered.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/win32/unique_handle.h"
#include "tests/sleepagent/win32_agent_rig.h"

#ifndef VANTORO_SLEEP_AGENT_EXE
#error "VANTORO_SLEEP_AGENT_EXE must name the built vantoro-sleep-agent.exe"
#endif

namespace vantoro::test {
namespace {

// Polls `done` every 20 ms for at most `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        ::Sleep(20);
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool HasLine(const std::filesystem::path& log, const std::string& part) {
    for (const std::string& line : Lines(ReadWhole(log))) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(ConsoleAgent, TakesThePowerBroadcastAtItsWindowAndEndsOnClose) {
    ASSERT_FALSE(FixtureDir().empty()) << "run through ctest";
    TempFolder folder("vantoro-console-test");
    const std::filesystem::path config = folder.Path() / "sleep-agent.conf";
    const std::filesystem::path log = folder.Path() / "stderr.txt";
    {
        std::ofstream out(config, std::ios::binary);
        out << "server = localhost:" << PortOf("server") << "\nid = PC-EXE\nbudget_ms = 1000\n";
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle output(::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(output);
    std::wstring line = L"\"" VANTORO_SLEEP_AGENT_EXE L"\" --console --config \"" +
                        config.wstring() + L"\" --data \"" + folder.Path().wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &info))
        << ::GetLastError();
    const UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    output.Reset();
    struct Ender {
        HANDLE process;
        ~Ender() {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(process, 99);
            }
        }
    } ender{process.get()};

    HWND window = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = ::FindWindowW(L"VantoroSleepAgent", nullptr);
            return window != nullptr;
        },
        std::chrono::seconds(30)))
        << ReadWhole(log);
    ASSERT_TRUE(
        WaitUntil([&] { return HasLine(log, "waiting for a suspend"); }, std::chrono::seconds(30)));

    // SendMessage returns when the window procedure has: the suspend is settled by then.
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    EXPECT_TRUE(HasLine(log, "Windows announced a suspend: arming")) << ReadWhole(log);
    EXPECT_TRUE(HasLine(log, ": the suspend goes on")) << ReadWhole(log);
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    // Neither a power source change nor a second resume makes a line of its own.
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return HasLine(log, "resumed: this agent registered nothing for that sleep"); },
        std::chrono::seconds(30)))
        << ReadWhole(log);

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    ::GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    const std::string text = ReadWhole(log);
    std::printf("%s", text.c_str());
    int resumes = 0;
    for (const std::string& each : Lines(text)) {
        resumes += each.find("Windows announced the resume") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(resumes, 1);
    EXPECT_TRUE(HasLine(log, "stopping"));
    for (const std::string& body : BodiesAt("server")) {
        EXPECT_EQ(body.find("PC-EXE"), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace vantoro::test
