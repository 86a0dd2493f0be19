// The server's folders (the database's, the admin socket's) are made private, parents
// included: what they hold is the server's alone.
#pragma once

#include <string>

namespace vantoro::regserver {

// Creates `dir` and each missing parent with mode 0700; existing ones are left as they
// are. false with `error` set to "<the folder that failed>: <the system's reason>".
bool MakePrivateFolders(const std::string& dir, std::string& error);

// The folder part of a path ("" for a bare name, "/" for one at the root).
std::string DirectoryOf(const std::string& path);

}  // namespace vantoro::regserver
