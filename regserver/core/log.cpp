#include "regserver/core/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "regserver/core/folders.h"

namespace vantoro::regserver {

std::string EscapeForLog(std::string_view bytes, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    const std::string_view shown = bytes.substr(0, limit);
    for (const char ch : shown) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    if (bytes.size() > limit) {
        out += "...";
    }
    return out;
}

namespace {

// systemd sets JOURNAL_STREAM to "DEV:INODE" of the stream it connected stderr to.
bool StderrIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!value || ::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    return std::sscanf(value, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

}  // namespace

Log::Log() : out_(stderr), stamped_(!StderrIsJournal()) {}

bool Log::OpenFile(const std::string& path, std::string& error) {
    // Never through a link, at the path or on the way to it: a link planted there would make
    // root append to (and hand over) a file of its choosing. Made here, or found: only a
    // file the server made is ever handed to the service user.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK;
    std::string link;
    bool created = true;
    int fd = OpenWithoutLinks(path, kFlags | O_CREAT | O_EXCL, 0600, link);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = OpenWithoutLinks(path, kFlags, 0, link);
    }
    if (fd < 0) {
        const int why = errno;
        error = "cannot open the log " + path + ": " +
                (why != ELOOP || link.empty() ? std::string(std::strerror(why))
                 : link == path               ? std::string("it is a symbolic link")
                                              : link + " is a symbolic link");
        return false;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    // A character device (/dev/null) is fine; a FIFO, a socket or a folder is not.
    const bool usable = stated && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
    if (!usable || st.st_nlink != 1) {
        error = "cannot open the log " + path + ": " +
                (usable ? "it has other hard links" : "it is not a regular file");
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);  // blocking writes again
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const std::lock_guard lock(mutex_);
    file_.reset(f);
    out_ = f;
    path_ = path;
    created_ = created;
    stamped_ = true;
    return true;
}

bool Log::Reopen(std::string& error) {
    std::string path;
    {
        const std::lock_guard lock(mutex_);
        path = path_;
    }
    return path.empty() || OpenFile(path, error);
}

bool Log::GiveTo(unsigned uid, unsigned gid, std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!file_) {
        return true;
    }
    // Only a file the server made itself: never a device such as /dev/null, nor a file
    // found at the path (whoever made it keeps it).
    struct stat st {};
    if (!created_ || ::fstat(::fileno(file_.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    if (::fchown(::fileno(file_.get()), uid, gid) != 0) {
        error = "cannot hand the log " + path_ + " to the service user: " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// "2026-12-18T03:40:21Z ", the time every line of the log starts with.
void UtcStamp(char (&stamp)[32]) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
}

}  // namespace

void Log::Write(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return;
    }
    char stamp[32];
    UtcStamp(stamp);
    const std::lock_guard lock(mutex_);
    for (const std::string& line : lines) {
        std::fprintf(out_, "%s%.*s\n", stamped_ ? stamp : "", static_cast<int>(line.size()),
                     line.data());
    }
    std::fflush(out_);
}

void Log::Write(std::string_view line) {
    char stamp[32];
    UtcStamp(stamp);
    const std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s%.*s\n", stamped_ ? stamp : "", static_cast<int>(line.size()),
                 line.data());
    std::fflush(out_);
}

}  // namespace vantoro::regserver
