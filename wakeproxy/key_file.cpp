/*
 * Reads and extends the proxy's key file of named keys. Both readers go through ReadPrivate, which
 * refuses a file open to group or others, and then ParseKeys, which checks each line in turn.
 * AddClientKey parses the existing file first, so a key is added only to a file that would still
 * read, and then appends one line in the same "key NAME = hex" form.
 */
#include "wakeproxy/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/linux/unique_fd.h"
#include "base/proxy/aead.h"

namespace vantoro::proxy {

namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    // Example: " ab \r" has its first kept character at 1 and its last at 2, giving substr(1, 2) =
    // "ab".
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The file's text; refuses one its group or others may touch.
std::optional<std::string> ReadPrivate(const std::string& path, std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    // Any group or other permission bit fails: 0640 and 0604 are refused, while 0600 and 0400
    // pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the key file " + path + " can be read or changed by others; make it mode 0600";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // A file that could not be opened leaves `file` failed, so this catches that as well as a read
    // error.
    if (!file) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    return text.str();
}

std::optional<std::vector<NamedKey>> ParseKeys(const std::string& text, std::string& error) {
    std::vector<NamedKey> keys;
    std::istringstream lines(text);
    std::string line;
    // `number` counts every line, blank and comment lines included, so messages point at the real
    // line of the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto equals = line.find('=');
        std::string name = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
        // The name part must start with "key" followed by a blank or nothing: "keyx = …" and a
        // line without '=' (empty name) are refused here, before `equals` is used.
        if (name.rfind("key", 0) != 0 || (name.size() > 3 && name[3] != ' ' && name[3] != '\t')) {
            error = where + "expected \"key NAME = <64 hex digits>\" or \"key = <64 hex digits>\"";
            return std::nullopt;
        }
        name = Trim(name.substr(3));
        // Two plain lines both become "default", so the duplicate check below is what allows at
        // most one of them.
        if (name.empty()) name = kDefaultKeyName;
        if (!IsKeyName(name)) {
            error = where + "a computer's name is letters, digits, '.', '_' and '-'";
            return std::nullopt;
        }
        // The value is read as the settings file reads its key, with the same message.
        std::string parseError;
        const auto parsed = ParseSettings("key = " + Trim(line.substr(equals + 1)), parseError);
        if (!parsed || !parsed->key) {
            error =
                where + (parseError.rfind("line 1: ", 0) == 0 ? parseError.substr(8) : parseError);
            return std::nullopt;
        }
        if (std::ranges::any_of(keys, [&](const NamedKey& k) { return k.name == name; })) {
            error = where + "a second key for \"" + name + "\"";
            return std::nullopt;
        }
        keys.push_back({name, *parsed->key});
    }
    if (keys.empty()) {
        error = "no \"key = <64 hex digits>\" line";
        return std::nullopt;
    }
    return keys;
}

}  // namespace

bool IsKeyName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::vector<NamedKey>> ReadKeyFile(const std::string& path, std::string& error) {
    const auto text = ReadPrivate(path, error);
    if (!text) return std::nullopt;
    std::string parseError;
    auto keys = ParseKeys(*text, parseError);
    if (!keys) error = path + ": " + parseError;
    return keys;
}

std::optional<Key> AddClientKey(const std::string& path, const std::string& name,
                                std::string& error) {
    if (!IsKeyName(name)) {
        error = "a computer's name is 1 to 64 letters, digits, '.', '_' and '-'";
        return std::nullopt;
    }
    std::string existing;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        const auto text = ReadPrivate(path, error);
        if (!text) return std::nullopt;
        existing = *text;
        std::string parseError;
        // A file of only whitespace counts as holding no keys, rather than hitting ParseKeys' "no
        // key line" error.
        const auto keys = existing.find_first_not_of(" \t\r\n") == std::string::npos
                              ? std::optional<std::vector<NamedKey>>(std::vector<NamedKey>{})
                              : ParseKeys(existing, parseError);
        if (!keys) {
            error = path + ": " + parseError;
            return std::nullopt;
        }
        if (std::ranges::any_of(*keys, [&](const NamedKey& k) { return k.name == name; })) {
            error = path + " already has a key for \"" + name + "\"";
            return std::nullopt;
        }
    }
    Key key{};
    if (!FillRandom(key)) {
        error = "the system's random generator failed";
        return std::nullopt;
    }
    // O_APPEND keeps existing lines untouched, and fchmod below sets 0600 on a file that was
    // already there as well as on a new one.
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        error = "cannot write the key file " + path;
        return std::nullopt;
    }
    // A last line without a newline gets one first, so the new key never joins it.
    std::string line = (!existing.empty() && existing.back() != '\n') ? "\n" : "";
    line += "key " + name + " = " + ToHex(key) + "\n";
    const bool written =
        fchmod(fd.get(), 0600) == 0 &&
        write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        fsync(fd.get()) == 0;
    if (!written) {
        error = "cannot write the key file " + path;
        return std::nullopt;
    }
    return key;
}

}  // namespace vantoro::proxy
