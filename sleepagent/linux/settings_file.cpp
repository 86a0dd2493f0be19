/*
 * Opens the settings file once and checks it through that descriptor: it must be a regular file,
 * not writable by group or others, owned by root or the effective user, and at most 64 KiB. It is
 * then read whole and parsed with ParseSettings, and every error is prefixed with the path.
 */
#include "sleepagent/linux/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapter/linux/sysroot.h"
#include "base/linux/unique_fd.h"

namespace vantoro {
namespace {

constexpr std::size_t kSettingsLimit = 64 * 1024;

}  // namespace

std::string SettingsPath() {
    return SystemPath("/etc/vantoro/sleep-agent.conf");
}

std::optional<AgentSettings> LoadSettingsFile(const std::string& path, std::string& error) {
    // The checks and the read go through one descriptor, so the file judged is the file read.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        return std::nullopt;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": refused, its group or others may write it (chmod go-w " + path + ")";
        return std::nullopt;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        error = path + ": refused, it is owned by user " + std::to_string(info.st_uid) +
                ", neither root nor the user the agent runs as";
        return std::nullopt;
    }
    // The size from fstat is only a first check: the file may grow before it is read, so the loop
    // below counts again.
    if (static_cast<std::size_t>(info.st_size) > kSettingsLimit) {
        error = path + ": larger than " + std::to_string(kSettingsLimit) + " bytes";
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        // At most 65,536 bytes are kept; the chunk that takes the text to 65,537 or more ends the
        // read with the same error as the size check.
        if (text.size() > kSettingsLimit) {
            error = path + ": larger than " + std::to_string(kSettingsLimit) + " bytes";
            return std::nullopt;
        }
    }
    std::string lineError;
    std::optional<AgentSettings> settings = ParseSettings(text, lineError);
    if (!settings) {
        error = path + ": " + lineError;
    }
    return settings;
}

}  // namespace vantoro
