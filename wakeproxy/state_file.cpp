/*
 * Keeps a SavedState in a line-based text file named "armings" inside a folder, and reads it back.
 * SaveState writes a comment line, then one "nonce" line per remembered nonce, then one "arming"
 * line per arming. Fields are separated by spaces, bytes are written as hex, and an absent
 * acknowledgement pattern is written as "-". The file is always replaced whole, by writing,
 * syncing and renaming a temporary file. LoadState turns a missing file into an empty state, but
 * any unreadable file or any line it cannot parse fails the whole load and names the damaged line.
 */
#include "wakeproxy/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/linux/unique_fd.h"

namespace vantoro::proxy {

namespace {

constexpr const char* kFileName = "armings";

// Each byte takes two hex digits, either case, so "0aFF" gives {0x0a, 0xff}. An odd length is
// refused, and an empty text gives an empty vector and true.
bool FromHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // The end check refuses a pair in which only the first character is a digit: in "ag",
        // from_chars stops after the 'a'.
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// The fixed-size overload: the text must decode to exactly N bytes, so 2N hex digits.
template <std::size_t N>
bool FromHex(const std::string& text, std::array<std::uint8_t, N>& out) {
    std::vector<std::uint8_t> bytes;
    if (!FromHex(text, bytes) || bytes.size() != N) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// Loops over partial writes and retries a write cut short by a signal. A write that returns 0
// counts as a failure, so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the eight fields after "arming" in the order SaveState writes them: key name, MAC, server
// endpoint, local port, woken flag, blob, acknowledgement, wake pattern. A missing field or any
// field that fails its check yields nullopt.
std::optional<SavedArming> ParseArming(std::istringstream& fields) {
    SavedArming arming;
    std::string mac, server, port, woken, blob, ack, wake;
    if (!(fields >> arming.keyName >> mac >> server >> port >> woken >> blob >> ack >> wake)) {
        return std::nullopt;
    }
    const auto endpoint = ParseEndpoint(server);
    unsigned localPort = 0;
    // The port is parsed as unsigned and range-checked before it is narrowed to 16 bits, so
    // "70000" is refused rather than wrapped. A trailing non-digit, as in "80x", fails the end
    // check.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), localPort);
    if (!endpoint || ec != std::errc() || end != port.data() + port.size() || localPort > 65535 ||
        (woken != "0" && woken != "1") || !FromHex(mac, arming.request.mac) ||
        !FromHex(blob, arming.request.blob) || !FromHex(wake, arming.request.wake)) {
        return std::nullopt;
    }
    // "-" stands for an arming with no acknowledgement pattern. Any other text must decode as hex
    // into the emplaced pattern.
    if (ack != "-") {
        arming.request.ack.emplace();
        if (!FromHex(ack, *arming.request.ack)) return std::nullopt;
    }
    arming.request.server = *endpoint;
    arming.localPort = static_cast<std::uint16_t>(localPort);
    arming.woken = woken == "1";
    return arming;
}

}  // namespace

// Builds the whole text in memory first, so a formatting step can never leave a half-written file.
bool SaveState(const std::string& dir, const SavedState& state, std::string& error) {
    std::ostringstream text;
    text << "# vantoro-wakeproxy: armings and recent nonces; rewritten whole\n";
    for (const auto& [nonce, timestamp] : state.nonces) {
        text << "nonce " << ToHex(nonce) << ' ' << timestamp << '\n';
    }
    for (const SavedArming& a : state.armings) {
        text << "arming " << a.keyName << ' ' << ToHex(a.request.mac) << ' '
             << ToText(a.request.server) << ' ' << a.localPort << ' ' << (a.woken ? 1 : 0) << ' '
             << ToHex(a.request.blob) << ' ' << (a.request.ack ? ToHex(*a.request.ack) : "-") << ' '
             << ToHex(a.request.wake) << '\n';
    }
    const std::string path = dir + "/" + kFileName;
    // The temporary file sits in the same folder, so the rename replaces the old file in one step
    // and a crash leaves either the old file or the new one.
    const std::string temporary = path + ".new";
    {
        // The fchmod is needed because the 0600 passed to open applies only when the file is
        // created, and even then the umask reduces it. An existing ".new" file would otherwise
        // keep its old mode. The block closes the descriptor before the rename.
        const UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0 || fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), text.str()) ||
            fsync(fd.get()) != 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            return false;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        return false;
    }
    // Syncing the folder makes the rename itself durable, not just the file's content.
    const UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || fsync(folder.get()) != 0) {
        error = "cannot sync the folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<SavedState> LoadState(const std::string& dir, std::string& error) {
    const std::string path = dir + "/" + kFileName;
    SavedState state;
    std::ifstream file(path);
    if (!file) {
        struct stat info {};
        // Only a file that does not exist yields an empty state. A file that exists but cannot be
        // opened, for example because of permissions, is an error.
        if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return state;
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string line;
    // The count includes blank and comment lines, so the number in the error is the line in the
    // file.
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        bool good = false;
        if (kind == "nonce") {
            std::string hex;
            std::int64_t timestamp = 0;
            Nonce nonce{};
            // The hex must decode to exactly the size of a Nonce, and the timestamp must parse as
            // a 64-bit integer.
            good = static_cast<bool>(fields >> hex >> timestamp) && FromHex(hex, nonce);
            if (good) state.nonces.emplace_back(nonce, timestamp);
        } else if (kind == "arming") {
            auto arming = ParseArming(fields);
            good = arming.has_value();
            if (good) state.armings.push_back(std::move(*arming));
        }
        // A line of unknown kind also leaves good false, so it fails the load like a damaged one.
        if (!good) {
            error = path + ": line " + std::to_string(number) + " is damaged";
            return std::nullopt;
        }
    }
    return state;
}

}  // namespace vantoro::proxy
