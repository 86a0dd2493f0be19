/*
 * Judges a controller library before loading it: the folder is opened, and its owner and mode are
 * checked. The file is then opened relative to that folder's descriptor without following a link,
 * checked the same way, and handed to the loader through /proc/self/fd, so the file that is loaded
 * is the one that was checked. A refusal fills `problem` and returns a refusing controller rather
 * than null.
 */
#include "sleepagent/linux/controller_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/linux/unique_fd.h"

namespace vantoro {
namespace {

// Why `info` (of `what`, shown as `path`) may have been changed by someone other than root
// or this user, or nullopt when it may not.
std::optional<std::string> LooseOwnership(const struct stat& info, const std::string& what,
                                          const std::string& path) {
    // The write bits are tested before the owner, so a file that fails both checks is reported as
    // writable.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return what + " " + path + " is writable by its group or others (chmod go-w " + path + ")";
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return what + " " + path + " is owned by user " + std::to_string(info.st_uid) +
               ", neither root nor the user the agent runs as";
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<Controller> LoadControllerFile(const std::string& path, std::string& problem) {
    const std::string shown = "controller_library " + path;
    const std::size_t slash = path.rfind('/');
    // For "/opt/v/lib.so" slash is 6, folder is "/opt/v" and name is "lib.so"; for "/lib.so" slash
    // is 0 and the folder is the root. With no slash, slash + 1 wraps to 0, and the check below
    // refuses that case before either value is used.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    auto refuse = [&](const std::string& why) -> std::unique_ptr<Controller> {
        problem = shown + ": " + why;
        return MakeRefusingController();
    };
    if (slash == std::string::npos || name.empty()) {
        return refuse("not a path to a file");
    }
    // O_PATH is enough for fstat and as the base of openat, so no read right on the folder is
    // needed.
    const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!dir || ::fstat(dir.get(), &info) != 0) {
        return refuse(std::string("its folder cannot be opened: ") + std::strerror(errno));
    }
    if (const auto loose = LooseOwnership(info, "its folder", folder)) {
        return refuse("refused, " + *loose);
    }
    // No link is followed out of the judged folder.
    const UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        return refuse(errno == ELOOP ? "refused, it is a symbolic link (name the file itself)"
                                     : std::string(std::strerror(errno)));
    }
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return refuse("not a regular file");
    }
    if (const auto loose = LooseOwnership(info, "the file", path)) {
        return refuse("refused, " + *loose);
    }
    std::string missing;
    std::unique_ptr<Controller> controller =
        LoadControllerFrom("/proc/self/fd/" + std::to_string(file.get()), &missing, path);
    // Whatever the loader reported replaces `problem`, so text from an earlier load never survives
    // this one.
    problem = missing;
    return controller;
}

}  // namespace vantoro
