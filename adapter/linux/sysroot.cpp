/*
 * Builds system paths under an optional root taken from the environment, and reads small files
 * whole within a byte limit.
 */
#include "adapter/linux/sysroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/linux/unique_fd.h"

namespace vantoro {

std::string SystemPath(std::string_view path) {
    const char* root = std::getenv("VANTORO_SYSROOT");
    // With VANTORO_SYSROOT=/tmp/root, "/etc/x" becomes "/tmp/root/etc/x"; unset, the path is used
    // as given.
    std::string full = root != nullptr ? root : "";
    full.append(path);
    return full;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // One byte past the limit tells a value that is too large from one that just fits.
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return data;
        }
        data.append(chunk, static_cast<std::size_t>(got));
        // With limit 10, a 10-byte file is returned and an 11-byte one gives std::nullopt.
        if (data.size() > limit) {
            return std::nullopt;
        }
    }
}

}  // namespace vantoro
