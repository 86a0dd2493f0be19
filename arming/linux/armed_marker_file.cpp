/*
 * Keeps the sleep agent's armed mark as a file in its private folder. Mark writes the record's
 * text to "armed.new" and renames it over "armed", so a reader finds either the previous mark or
 * the complete new one. Clear removes the file only when its pid is this process's. ReadArmedMark
 * and MarkerProcessRuns together tell a live mark from a leftover: the boot id must equal this
 * boot's and the pid must name a process that still exists. Failures are reported on stderr.
 */
#include "arming/linux/armed_marker_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "adapter/linux/sysroot.h"
#include "arming/armed_mark_text.h"
#include "base/linux/unique_fd.h"
#include "registration/progress.h"

namespace vantoro {
namespace {

constexpr std::size_t kMarkLimit = 4096;

// The kernel's id of this boot: a process id of another boot says nothing of this one.
std::string BootId() {
    // An unreadable boot_id gives an empty id; trailing newline and spaces are dropped, and both
    // the stored and the compared ids come from here, so they trim alike.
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
        // A write interrupted by a signal is retried, a short write carries on from `done`, and a
        // zero or failing write gives false.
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
    // Errors here are ignored: the mkdir below reports any that matter.
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
    // An existing entry is accepted here; the open and fstat checks below then decide whether it
    // is usable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail on a symbolic link or on anything that is not
    // a folder.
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
    // Mode bits are changed only when group or other bits are set.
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
    const std::optional<ArmedMarkRecord> mark = ReadArmedMarkText(*text);
    // A number past pid_t's would turn negative, and kill() would take it for a group.
    if (!mark || mark->pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return std::nullopt;
    }
    return mark;
}

bool MarkerProcessRuns(const ArmedMarkRecord& record) {
    if (record.boot != BootId()) {
        return false;
    }
    // Signal 0 sends nothing and only checks that the process exists; EPERM means it exists but
    // belongs to another user.
    return record.pid > 0 && (::kill(static_cast<pid_t>(record.pid), 0) == 0 || errno == EPERM);
}

void FileArmedMarker::Mark(std::u16string_view server, std::u16string_view id) {
    const std::string path = ArmedMarkPath();
    std::string error;
    if (!MakePrivateFolder(AgentStateFolder(), error)) {
        std::fprintf(stderr, "armed mark: %s\n", error.c_str());
        return;
    }
    const std::string temporary = path + ".new";
    const std::string text = WriteArmedMarkText({.pid = static_cast<std::uint32_t>(::getpid()),
                                                 .by = by_,
                                                 .boot = BootId(),
                                                 .server = ToUtf8(server),
                                                 .id = ToUtf8(id)});
    {
        // 0600 whatever the umask: the mark names the computer.
        const UniqueFd out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        // fchmod follows the open because open's mode is masked by the umask and is not applied at
        // all when the file already exists.
        if (!out || ::fchmod(out.get(), 0600) != 0 || !WriteAll(out.get(), text)) {
            std::fprintf(stderr, "armed mark: cannot write %s\n", temporary.c_str());
            std::remove(temporary.c_str());
            return;
        }
    }
    // The rename replaces the mark within one folder in a single step; on failure the temporary
    // file is removed and the old mark stays.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "armed mark: cannot write %s\n", path.c_str());
        std::remove(temporary.c_str());
    }
}

void FileArmedMarker::Clear() {
    // Only our own mark: another process may have armed a later sleep meanwhile.
    const std::optional<ArmedMarkRecord> record = ReadArmedMark();
    if (record && record->pid == static_cast<std::uint32_t>(::getpid())) {
        std::remove(ArmedMarkPath().c_str());
    }
}

}  // namespace vantoro
