#include "regserver/core/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/linux/unique_fd.h"

namespace vantoro::regserver {

bool MakePrivateFolders(const std::string& dir, std::string& error) {
    if (dir.empty()) {
        return true;
    }
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = part + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

namespace {

// ELOOP when `name` in `dir` is a link (then `link` is set to `shown`); else `error` as is.
int LinkOrError(int dir, const std::string& name, const std::string& shown, int error,
                std::string& link) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        link = shown;
        return ELOOP;
    }
    return error;
}

}  // namespace

int OpenWithoutLinks(const std::string& path, int flags, unsigned mode, std::string& link) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    UniqueFd dir(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return -1;
    }
    std::size_t start = 0;
    for (;;) {
        while (start < path.size() && path[start] == '/') {
            ++start;
        }
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            break;
        }
        const std::string name = path.substr(start, slash - start);
        UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            errno = LinkOrError(dir.get(), name, path.substr(0, slash), errno, link);
            return -1;
        }
        dir = std::move(next);
        start = slash + 1;
    }
    const std::string name = path.substr(start);
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    const int fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        errno = LinkOrError(dir.get(), name, path, errno, link);
    }
    return fd;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

bool GiveToFolderOwner(const std::string& path, std::string& error) {
    const std::string dir = DirectoryOf(path);
    struct stat folder {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0 ||
        ::chown(path.c_str(), folder.st_uid, folder.st_gid) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool MakeDatabaseFolder(const std::string& dbPath, std::string& error) {
    if (!MakePrivateFolders(DirectoryOf(dbPath), error)) {
        error = "cannot create the directory " + error;
        return false;
    }
    return true;
}

}  // namespace vantoro::regserver
