#include "adapter/linux/sysroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vantoro {
namespace {

// Closes the descriptor it owns.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::string SystemPath(std::string_view path) {
    const char* root = std::getenv("VANTORO_SYSROOT");
    std::string full = root != nullptr ? root : "";
    full.append(path);
    return full;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
        if (data.size() > limit) {
            return std::nullopt;
        }
    }
}

}  // namespace vantoro
