// The daemon's privileges: it refuses secrets others could read, and gives up root for
// good (user, group and supplementary groups) after binding.
#pragma once

#include <string>

namespace vantoro::regserver {

// false, with a message saying what to do, when group or others have any access to
// `path` (as OpenSSH refuses a private key and PostgreSQL its data directory). A missing
// file is fine (it will be created under umask 077).
bool CheckPrivateFile(const std::string& path, std::string& error);

// Whether any of the real, effective or saved user ids is root.
bool HasRootUid();

// Sets the groups, group and user of `user` (by name) and checks that root cannot be
// regained. false, with `error` filled, on any failure.
bool DropPrivileges(const std::string& user, std::string& error);

}  // namespace vantoro::regserver
