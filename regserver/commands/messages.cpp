#include "regserver/commands/messages.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "regserver/commands/command_line.h"

namespace vantoro::regserver {

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantoro-regserver: %s\n", message.c_str());
    return 1;
}

std::string& DefaultDatabase() {
    static std::string db = kDefaultDatabase;
    return db;
}

std::string PasswdCommand(const std::string& db) {
    if (db == DefaultDatabase() && db.starts_with('/')) {
        return "vantoro-regserver passwd";
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(db, ec);
    return "vantoro-regserver passwd --db " + (ec ? db : absolute.string());
}

std::string CurrentUser() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(::geteuid());
}

}  // namespace vantoro::regserver
