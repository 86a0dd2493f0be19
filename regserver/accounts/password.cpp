/*
 * Password handling for the web console and the operator commands, built on libsodium: Argon2id
 * hashing and verification at interactive cost, checks for hashes that need re-hashing, a prompt
 * for a new password with echo off, and the hash file kept beside the database. RunPasswd chains
 * AskNewPassword, HashPassword, a wipe of the plain text and WritePasswordFile. ReadPasswordFile
 * refuses symlinks, non-regular files, modes open to group or others, and anything not shaped like
 * an Argon2id string. Each libsodium call goes through SodiumReady first.
 */
#include "regserver/accounts/password.h"

#include "base/linux/unique_fd.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

namespace vantoro::regserver {
namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";
// The limit on accepted password length, enforced both at the prompt and in VerifyPassword, which
// bounds the hashing work one input can cause.
constexpr std::size_t kMaxPasswordBytes = 1024;

// Has to be called before anything else changes errno.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool SodiumReady() {
    // sodium_init's result is cached on the first call, so a failure stays a failure for the rest
    // of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Restores the terminal's echo however the prompt ends.
class EchoOff {
  public:
    // If fd is not a terminal, tcgetattr fails and nothing changes; changed_ then stays false, and
    // the destructor leaves the terminal alone.
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also discards input typed ahead that has not yet been read.
            changed_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (changed_) {
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool changed_ = false;
};

bool ReadLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) {
        return false;
    }
    // Strips the CR of a CRLF line, so a password piped from such a file matches the one typed at
    // a terminal.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

void Wipe(std::string& secret) {
    // sodium_memzero zeroes the characters in place before clear(), which on its own would leave
    // them in the buffer.
    if (!secret.empty()) {
        sodium_memzero(secret.data(), secret.size());
    }
    secret.clear();
}

}  // namespace

std::string PasswordFileFor(const std::string& dbPath) {
    const std::filesystem::path db(dbPath);
    // "/srv/x/reg.db" gives "/srv/x/admin-password". A bare file name has an empty parent, giving
    // "admin-password" relative to the working directory.
    return (db.parent_path() / "admin-password").string();
}

std::optional<std::string> HashPassword(std::string_view password) {
    if (!SodiumReady()) {
        return std::nullopt;
    }
    // crypto_pwhash_STRBYTES includes room for the terminating null, and the string is taken up to
    // that null.
    std::vector<char> out(crypto_pwhash_STRBYTES);
    if (crypto_pwhash_str_alg(
            out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt;
    }
    return std::string(out.data());
}

bool WritePasswordFile(const std::string& path, const std::string& hash, std::string& error) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            error = Errno(tmp);
            return false;
        }
        // The umask can only take bits away, but say 0600 outright all the same.
        const std::string text = hash + "\n";
        // A short write counts as a failure. fsync comes before the rename, so the renamed file
        // holds its data after a crash.
        if (::fchmod(fd.get(), 0600) != 0 ||
            ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd.get()) != 0) {
            error = Errno(tmp);
            ::unlink(tmp.c_str());
            return false;
        }
    }
    // The descriptor has already closed at the end of the block. rename replaces the old file in
    // one step within the same directory.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = Errno(path);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
    // O_NOFOLLOW makes the open fail when path is a symlink.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        error = Errno(path) + " (set it with: vantoro-regserver passwd)";
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = Errno(path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return std::nullopt;
    }
    // Any group or other bit fails. For example, 0640 is rejected with "mode 0640", while 0600 and
    // 0400 pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + ": mode " + mode + " lets others read or change it; chmod 600 it";
        return std::nullopt;
    }
    // A single read of at most STRBYTES+2 bytes. A valid hash, which is shorter than STRBYTES,
    // fits along with a CRLF; a longer file fills the buffer and fails the size test below.
    std::string text(crypto_pwhash_STRBYTES + 2, '\0');
    const ssize_t got = ::read(fd.get(), text.data(), text.size());
    if (got < 0) {
        error = Errno(path);
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // The search for '\n' catches a file with a line break inside, such as two hashes on two
    // lines.
    if (text.rfind(kArgon2idPrefix, 0) != 0 || text.size() >= crypto_pwhash_STRBYTES ||
        text.find('\n') != std::string::npos) {
        error = path + ": not an Argon2id password hash";
        return std::nullopt;
    }
    return text;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
    // A password over 1024 bytes is refused without being hashed.
    if (!SodiumReady() || password.size() > kMaxPasswordBytes) {
        return false;
    }
    // The algorithm and costs are read from the hash string itself, so hashes made at older costs
    // still verify.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool PasswordNeedsRehash(const std::string& hash) {
    if (!SodiumReady()) {
        return false;
    }
    // Any non-zero result counts as needing a re-hash: 1 when the costs differ, -1 when the string
    // is not a hash this call recognises.
    return crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

void WipeSecret(std::string& secret) {
    Wipe(secret);
}

std::optional<std::string> AskNewPassword(std::string_view what) {
    std::string first;
    std::string second;
    // At a terminal the password is asked twice; otherwise exactly one line is read from standard
    // input.
    if (::isatty(STDIN_FILENO) != 0) {
        // Echo stays off for both prompts and is restored when quiet leaves scope, on every return
        // path.
        EchoOff quiet(STDIN_FILENO);
        std::fprintf(stderr, "New %.*s: ", static_cast<int>(what.size()), what.data());
        const bool gotFirst = ReadLine(std::cin, first);
        // With echo off the user's Enter does not show, so the line break is printed by hand.
        std::fputs("\nThe same again: ", stderr);
        const bool gotSecond = gotFirst && ReadLine(std::cin, second);
        std::fputs("\n", stderr);
        if (!gotSecond) {
            std::fputs("vantoro-regserver: no password given\n", stderr);
            return std::nullopt;
        }
        if (first != second) {
            Wipe(first);
            Wipe(second);
            std::fputs("vantoro-regserver: the two entries differ; nothing changed\n", stderr);
            return std::nullopt;
        }
    } else if (!ReadLine(std::cin, first)) {
        std::fputs("vantoro-regserver: no password on standard input\n", stderr);
        return std::nullopt;
    }
    // second is no longer needed on either path; on piped input it was never filled.
    Wipe(second);
    // The emptiness check comes after the match, so two empty entries at a terminal end with this
    // message.
    if (first.empty()) {
        std::fputs("vantoro-regserver: an empty password is not accepted\n", stderr);
        return std::nullopt;
    }
    if (first.size() > kMaxPasswordBytes) {
        Wipe(first);
        std::fputs("vantoro-regserver: a password of over 1024 bytes is not accepted\n", stderr);
        return std::nullopt;
    }
    return first;
}

int RunPasswd(const std::string& dbPath) {
    const std::string path = PasswordFileFor(dbPath);
    auto given = AskNewPassword("web console password");
    if (!given) {
        return 1;
    }
    std::string first = std::move(*given);
    const auto hash = HashPassword(first);
    // The plain text is wiped straight after hashing, before any error path can return.
    Wipe(first);
    if (!hash) {
        std::fputs("vantoro-regserver: hashing the password failed\n", stderr);
        return 1;
    }
    std::string error;
    if (!WritePasswordFile(path, *hash, error)) {
        std::fprintf(stderr, "vantoro-regserver: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "vantoro-regserver: password stored in %s\n", path.c_str());
    return 0;
}

}  // namespace vantoro::regserver
