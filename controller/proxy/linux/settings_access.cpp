/*
 * Reports the file as exposed only when stat succeeds and its mode grants read to its group or to
 * others; a failed stat gives nullopt.
 */
#include "controller/proxy/settings_access.h"

#include <sys/stat.h>

namespace vantoro::proxy {

std::optional<std::string> SettingsExposure(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return "can be read by its group or others, and it holds the key; make it mode 0600";
    }
    return std::nullopt;
}

}  // namespace vantoro::proxy
