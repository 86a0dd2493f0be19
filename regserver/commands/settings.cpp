/*
 * Finds the server's settings file and parses its `key = value` lines, with two known keys, into
 * `Settings`.
 */
#include "regserver/commands/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vantoro::regserver {
namespace {

// Drops spaces, tabs and carriage returns at both ends, so `"  db = x\r"` gives `"db = x"`; an
// all-blank line gives an empty string.
std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::string SettingsPath() {
    // An empty variable counts as unset and falls through to the default path.
    if (const char* given = std::getenv("VANTORO_REGSERVER_CONFIG"); given && *given) {
        return given;
    }
    const char* sysroot = std::getenv("VANTORO_SYSROOT");
    return std::string(sysroot ? sysroot : "") + "/etc/vantoro-regserver/regserver.conf";
}

std::optional<Settings> ReadSettings(const std::string& path, std::string& error) {
    Settings settings;
    std::ifstream in(path);
    if (!in) {
        // A missing file gives default `Settings` with both fields empty, not an error.
        if (errno == ENOENT) {
            return settings;
        }
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line.substr(0, line.find('#')));
        if (text.empty()) {
            continue;
        }
        const std::size_t equals = text.find('=');
        const std::string key =
            equals == std::string::npos ? text : Trimmed(text.substr(0, equals));
        const std::string value =
            equals == std::string::npos ? std::string() : Trimmed(text.substr(equals + 1));
        // Only the two known keys map to a field; a key given twice keeps the last line's value.
        std::string* slot = key == "db"             ? &settings.db
                            : key == "admin-socket" ? &settings.adminSocket
                                                    : nullptr;
        // A line with no `=` or with an empty value fails too, naming its 1-based line number.
        if (!slot || value.empty()) {
            error = path + ":" + std::to_string(number) +
                    ": expected db = PATH or admin-socket = PATH, not \"" + text + "\"";
            return std::nullopt;
        }
        *slot = value;
    }
    return settings;
}

}  // namespace vantoro::regserver
