// The operator's password for the web console: one Argon2id hash (libsodium's string
// form) in a file of its own beside the database, readable by the server's user only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::regserver {

// The file next to `dbPath` that holds the hash.
std::string PasswordFileFor(const std::string& dbPath);

// Argon2id at libsodium's interactive cost: std::nullopt when the library fails (out of
// memory). Never the password itself.
std::optional<std::string> HashPassword(std::string_view password);

// Writes `hash` to `path` as mode 0600 through a temporary file and a rename, so a reader
// never sees half a hash and a crash leaves the old one.
bool WritePasswordFile(const std::string& path, const std::string& hash, std::string& error);

// The hash, or std::nullopt with `error` filled: missing, not a regular file, readable or
// writable by group or others, or not an Argon2id hash.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error);

// Costs a fraction of a second and tens of MiB: call it on a worker, never the event loop.
bool VerifyPassword(const std::string& hash, std::string_view password);

// The hash was made at other costs than HashPassword's today (or by another algorithm).
bool PasswordNeedsRehash(const std::string& hash);

// A new password: from a terminal, asked twice with echo off; otherwise one line of
// standard input. std::nullopt after saying why on stderr. `what` names it in the prompt.
std::optional<std::string> AskNewPassword(std::string_view what);

// Overwrites a secret before it is freed.
void WipeSecret(std::string& secret);

// `vantoro-regserver passwd`: from a terminal, asks twice with echo off; otherwise takes
// one line from standard input. Returns the process exit code; messages go to stderr.
int RunPasswd(const std::string& dbPath);

}  // namespace vantoro::regserver
