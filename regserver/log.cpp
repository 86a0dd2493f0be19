/*
 * Writes UTC-stamped lines to standard error, or to a file opened for appending, under one mutex,
 * and escapes raw bytes so that they log as one printable line.
 */
#include "regserver/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vantoro::regserver {

// Printable ASCII other than a quote or backslash is kept and every other byte becomes \xHH; with
// limit 2, "a\nb" gives a\x0a followed by "..." because the third byte was cut.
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

Log::Log() : out_(stderr) {}

bool Log::OpenFile(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "ae");
    // A failed open returns before the lock, so the current output stays in use.
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::lock_guard lock(mutex_);
    file_.reset(f);
    out_ = f;
    return true;
}

void Log::Write(std::string_view line) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The stamp is made outside the lock; the lock keeps each line and its flush whole across
    // threads.
    const std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
    std::fflush(out_);
}

}  // namespace vantoro::regserver
