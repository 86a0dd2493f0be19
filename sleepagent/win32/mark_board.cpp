#include "sleepagent/win32/mark_board.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "arming/armed_mark_text.h"
#include "arming/win32/armed_marker.h"
#include "base/win32/unique_handle.h"
#include "registration/progress.h"

namespace vantoro {
namespace {

// The agent's mark (arming/armed_mark_text.h), or nullopt when there is none or it is not
// one with a registration to withdraw.
std::optional<ArmedMarkRecord> ReadMark(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<ArmedMarkRecord> record = ReadArmedMarkText(text.str());
    if (!record || record->server.empty() || record->id.empty()) {
        return std::nullopt;
    }
    return record;
}

// A process that still runs under that id; a reused id may make a leftover look fresh,
// which only delays its withdrawal to the next resume.
bool ProcessRuns(DWORD pid) {
    const UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) {
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace

void AgentMarkFile::Mark(std::u16string_view server, std::u16string_view id) {
    const std::wstring temporary = path_ + L".new";
    {
        std::ofstream out(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
        out << WriteArmedMarkText({.pid = ::GetCurrentProcessId(),
                                   .by = "agent",
                                   .boot = {},  // no boot id to compare on Windows
                                   .server = ToUtf8(server),
                                   .id = ToUtf8(id)});
        if (!out.flush()) {
            return;
        }
    }
    ::MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void AgentMarkFile::Clear() {
    const std::optional<ArmedMarkRecord> record = ReadMark(path_);
    if (record && record->pid == ::GetCurrentProcessId()) {
        ::DeleteFileW(path_.c_str());
    }
}

std::optional<std::string> WinMarkBoard::HeldByOther() {
    if (DialogArmedMarkHeld()) {
        return std::string("the dialog");
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> WinMarkBoard::LeftByEndedAgent() {
    const std::optional<ArmedMarkRecord> record = ReadMark(own_.Path());
    if (!record || record->pid == ::GetCurrentProcessId() || ProcessRuns(record->pid)) {
        return std::nullopt;
    }
    return std::make_pair(record->server, record->id);
}

void WinMarkBoard::ClearLeftBehind() {
    if (LeftByEndedAgent()) {
        ::DeleteFileW(own_.Path().c_str());
    }
}

}  // namespace vantoro
