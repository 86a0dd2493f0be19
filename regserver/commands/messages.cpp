/*
 * Provides the pieces the commands' messages need: a failure printer, the process-wide default
 * database path, exact command lines for hints, and the current user's name.
 */
#include "regserver/commands/messages.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "regserver/commands/command_line.h"
#include "regserver/pg/pg_connection.h"

namespace vantoro::regserver {

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantoro-regserver: %s\n", message.c_str());
    return 1;
}

std::string& DefaultDatabase() {
    static std::string db = kDefaultDatabase;
    return db;
}

std::string DatabaseCommand(const std::string& command, const std::string& db) {
    // Only an absolute default path may be left out, because a relative one depends on the
    // reader's working directory.
    if (db == DefaultDatabase() && db.starts_with('/')) {
        return "vantoro-regserver " + command;
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(db, ec);
    // If the path cannot be made absolute, it is quoted as given.
    return "vantoro-regserver " + command + " --db " + (ec ? db : absolute.string());
}

std::string OperatorAddCommand(const ServeOptions& o) {
    if (o.store.empty()) {
        return DatabaseCommand("operator add NAME", o.dbPath);
    }
    if (!o.storeFile.empty()) {
        return "vantoro-regserver operator add NAME --store-file " + o.storeFile;
    }
    // A connection string taken from the environment cannot be named on a command line, so the
    // hint asks for the same variable.
    return "vantoro-regserver operator add NAME (with the same " + std::string(kStoreEnvironment) +
           ")";
}

std::string CurrentUser() {
    const passwd* pw = ::getpwuid(::geteuid());
    // If there is no passwd entry, the numeric uid is named instead.
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(::geteuid());
}

}  // namespace vantoro::regserver
