// The `serve` command's options: argv into the server's and the rendezvous's configs.
// Every default is the config structs' own (ServerConfig, RendezvousConfig), and the help
// text is written from those same values.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "regserver/api/api.h"
#include "regserver/https/server.h"
#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

inline constexpr const char* kDefaultDatabase = "registrations.db";

struct ServeOptions {
    ServeOptions();

    ServerConfig config;
    std::string listen;  // HOST:PORT
    std::string dbPath = kDefaultDatabase;
    // PostgreSQL instead of the SQLite file: a connection string from --store, from the
    // file --store-file names (read while still privileged) or from the environment.
    std::string store;
    std::string storeFile;
    std::string logPath;
    std::string selfSignedDir;
    std::string portFile;
    std::string user;
    std::vector<std::string> names;
    long timeoutSeconds;
    long deadlineSeconds;
    double ratePerMinute;
    long expireDays;
    std::string udpListen;  // empty: the HTTPS address, the rendezvous's port
    std::string adminSocket;
    bool adminSocketGiven = false;
    long reachableSeconds;
    long persistSeconds;
    bool persistGiven = false;
    long takeoverSeconds;
    // With PostgreSQL: the lease each server acts under among the others.
    long peerLeaseSeconds = 10;
    ApiOptions api;
    double apiPerMinute;
};

void AddServeOptions(CLI::App& app, ServeOptions& o);

// The list and wake commands and their options.
void AddClientCommands(CLI::App& app, std::string& socketPath, std::string& wakeId, CLI::App*& list,
                       CLI::App*& wake);

// `list --history ID`: one machine's wakes instead of the table of machines.
void AddHistoryOption(CLI::App& list, std::string& historyId);

// `token add|list|revoke`, the API's tokens through the running server.
struct TokenCommandOptions {
    std::string name;
    bool readOnly = false;
    std::vector<std::string> machines;
    CLI::App* add = nullptr;
    CLI::App* list = nullptr;
    CLI::App* revoke = nullptr;
};
void AddTokenCommands(CLI::App& app, std::string& socketPath, TokenCommandOptions& t);

// `operator add|remove|passwd|list|totp`, the console's operators in the database file.
struct OperatorCommandOptions {
    std::string name;
    std::string dbPath;
    // The servers' PostgreSQL instead of the file, found as serve finds it.
    std::string store;
    std::string storeFile;
    bool off = false;
    CLI::App* add = nullptr;
    CLI::App* remove = nullptr;
    CLI::App* passwd = nullptr;
    CLI::App* list = nullptr;
    CLI::App* totp = nullptr;
};
void AddOperatorCommands(CLI::App& app, OperatorCommandOptions& o);
// Fills `o.store` from --store, --store-file or the environment; false with `error`.
bool ResolveOperatorStore(OperatorCommandOptions& o, std::string& error);
// `schedule add|list|remove`, timed wakes through the running server.
struct ScheduleCommandOptions {
    std::string id;  // a machine, or with remove the schedule's number
    std::string days;
    std::string at;
    std::string zone;
    CLI::App* add = nullptr;
    CLI::App* list = nullptr;
    CLI::App* remove = nullptr;
};
void AddScheduleCommands(CLI::App& app, std::string& socketPath, ScheduleCommandOptions& s);

// Fills `o.config` and `rendezvous` from the parsed options; false with `error` (a usage
// error: exit status 2) when they do not fit together.
bool ResolveServeOptions(ServeOptions& o, RendezvousConfig& rendezvous, std::string& error);

// The connection string in `path`: its first line. Refused when the file is missing,
// empty, or open to group or others (it may hold a password).
bool ReadStoreFile(const std::string& path, std::string& conninfo, std::string& error);

}  // namespace vantoro::regserver
