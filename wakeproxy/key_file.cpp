#include "wakeproxy/key_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vantoro::proxy {

std::optional<Key> ReadKeyFile(const std::string& path, std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the key file " + path + " can be read or changed by others; make it mode 0600";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    std::string parseError;
    const auto settings = ParseSettings(text.str(), parseError);
    if (!settings) {
        error = path + ": " + parseError;
        return std::nullopt;
    }
    if (!settings->key) {
        error = path + ": no \"key = <64 hex digits>\" line";
        return std::nullopt;
    }
    return settings->key;
}

}  // namespace vantoro::proxy
