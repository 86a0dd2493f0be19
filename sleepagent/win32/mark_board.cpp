#include "sleepagent/win32/mark_board.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "arming/win32/armed_marker.h"
#include "base/win32/unique_handle.h"
#include "registration/progress.h"

namespace vantoro {
namespace {

struct MarkRecord {
    DWORD pid = 0;
    std::string server;
    std::string id;
};

std::optional<MarkRecord> ReadMark(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    MarkRecord record;
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "pid") {
            record.pid = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "server") {
            record.server = value;
        } else if (key == "id") {
            record.id = value;
        }
    }
    if (record.pid == 0 || record.server.empty() || record.id.empty()) {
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

std::string OneLine(std::u16string_view text) {
    std::string value = ToUtf8(text);
    for (char& c : value) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return value;
}

}  // namespace

void AgentMarkFile::Mark(std::u16string_view server, std::u16string_view id) {
    const std::wstring temporary = path_ + L".new";
    {
        std::ofstream out(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
        out << "pid=" << ::GetCurrentProcessId() << "\nby=agent\nserver=" << OneLine(server)
            << "\nid=" << OneLine(id) << "\n";
        if (!out.flush()) {
            return;
        }
    }
    ::MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void AgentMarkFile::Clear() {
    const std::optional<MarkRecord> record = ReadMark(path_);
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
    const std::optional<MarkRecord> record = ReadMark(own_.Path());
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
