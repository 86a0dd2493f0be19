#include "arming/linux/armed_marker_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapter/linux/sysroot.h"
#include "registration/progress.h"

namespace vantoro {
namespace {

constexpr std::size_t kMarkLimit = 4096;

// A line break inside a value would end its line early; the mark keeps a value on one.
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

std::string ArmedMarkPath() {
    return SystemPath("/run/vantoro/armed");
}

std::optional<ArmedMarkRecord> ReadArmedMark() {
    const std::optional<std::string> text = ReadSmallFile(ArmedMarkPath(), kMarkLimit);
    if (!text) {
        return std::nullopt;
    }
    ArmedMarkRecord record;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "pid") {
            record.pid = static_cast<pid_t>(std::atol(value.c_str()));
        } else if (key == "by") {
            record.by = value;
        } else if (key == "server") {
            record.server = value;
        } else if (key == "id") {
            record.id = value;
        }
    }
    if (record.pid <= 0 || record.by.empty()) {
        return std::nullopt;
    }
    return record;
}

bool MarkerProcessRuns(const ArmedMarkRecord& record) {
    return record.pid > 0 && (::kill(record.pid, 0) == 0 || errno == EPERM);
}

void FileArmedMarker::Mark(std::u16string_view server, std::u16string_view id) {
    const std::string path = ArmedMarkPath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "pid=" << ::getpid() << "\nby=" << by_ << "\nserver=" << OneLine(server)
            << "\nid=" << OneLine(id) << "\n";
        if (!out.flush()) {
            std::fprintf(stderr, "armed mark: cannot write %s\n", temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "armed mark: cannot write %s\n", path.c_str());
        std::remove(temporary.c_str());
    }
}

void FileArmedMarker::Clear() {
    // Only our own mark: another process may have armed a later sleep meanwhile.
    const std::optional<ArmedMarkRecord> record = ReadArmedMark();
    if (record && record->pid == ::getpid()) {
        std::remove(ArmedMarkPath().c_str());
    }
}

ArmedMarker& SystemArmedMarker() {
    static FileArmedMarker marker("dialog");
    return marker;
}

}  // namespace vantoro
