// What the daemon does about files and privileges: refuses secrets others could read,
// creates its directories private, and gives up root for good after binding.
#pragma once

#include <string>

namespace vantoro::regserver {

// false, with a message saying what to do, when group or others have any access to
// `path` (as OpenSSH refuses a private key and PostgreSQL its data directory). A missing
// file is fine (it will be created under umask 077).
bool CheckPrivateFile(const std::string& path, std::string& error);

// Creates `dir` and its missing parents with mode 0700; an existing one is left as it is.
bool EnsureDirectory(const std::string& dir, std::string& error);

// Whether any of the real, effective or saved user ids is root.
bool HasRootUid();

// Sets the groups, group and user of `user` (by name) and checks that root cannot be
// regained. false, with `error` filled, on any failure.
bool DropPrivileges(const std::string& user, std::string& error);

}  // namespace vantoro::regserver
