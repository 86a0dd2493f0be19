/*
 * Creates a folder chain with mode 0700, and splits the folder part off a path.
 */
#include "regserver/core/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vantoro::regserver {

bool MakePrivateFolders(const std::string& dir, std::string& error) {
    if (dir.empty()) {
        return true;
    }
    // Starting at 1 makes an absolute path's first prefix "/a" rather than an empty string; for
    // "/a/b", "/a" and then "/a/b" are made, and EEXIST is ignored.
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

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/x" gives "/", "a/b" gives "a", "x" gives "".
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace vantoro::regserver
