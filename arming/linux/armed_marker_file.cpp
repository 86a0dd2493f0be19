#include "arming/linux/armed_marker_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "adapter/linux/sysroot.h"
#include "base/linux/unique_fd.h"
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

// The kernel's id of this boot: a process id of another boot says nothing of this one.
std::string BootId() {
    std::string text = ReadSmallFile("/proc/sys/kernel/random/boot_id", 64).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

std::string AgentStateFolder() {
    return SystemPath("/var/lib/vantoro-sleep-agent");
}

std::string ArmedMarkPath() {
    return AgentStateFolder() + "/armed";
}

bool MakePrivateFolder(const std::string& folder, std::string& error) {
    // Its parents are the system's (/var/lib); only a test's own root lacks them.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!dir || ::fstat(dir.get(), &info) != 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        error = folder + ": owned by user " + std::to_string(info.st_uid) + ", not by the agent's";
        return false;
    }
    if ((info.st_mode & 0077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
        error = folder + ": cannot be made private: " + std::strerror(errno);
        return false;
    }
    return true;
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
        } else if (key == "boot") {
            record.boot = value;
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
    if (record.boot != BootId()) {
        return false;
    }
    return record.pid > 0 && (::kill(record.pid, 0) == 0 || errno == EPERM);
}

void FileArmedMarker::Mark(std::u16string_view server, std::u16string_view id) {
    const std::string path = ArmedMarkPath();
    std::string error;
    if (!MakePrivateFolder(AgentStateFolder(), error)) {
        std::fprintf(stderr, "armed mark: %s\n", error.c_str());
        return;
    }
    const std::string temporary = path + ".new";
    std::ostringstream text;
    text << "pid=" << ::getpid() << "\nby=" << by_ << "\nboot=" << BootId()
         << "\nserver=" << OneLine(server) << "\nid=" << OneLine(id) << "\n";
    {
        // 0600 whatever the umask: the mark names the computer.
        const UniqueFd out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out || ::fchmod(out.get(), 0600) != 0 || !WriteAll(out.get(), text.str())) {
            std::fprintf(stderr, "armed mark: cannot write %s\n", temporary.c_str());
            std::remove(temporary.c_str());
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

}  // namespace vantoro
