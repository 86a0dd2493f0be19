// The server's folders (the database's, the admin socket's) are made private, parents
// included: what they hold is the server's alone.
#pragma once

#include <string>

namespace vantoro::regserver {

// Creates `dir` and each missing parent with mode 0700; existing ones are left as they
// are. false with `error` set to "<the folder that failed>: <the system's reason>".
bool MakePrivateFolders(const std::string& dir, std::string& error);

// Opens `path` as ::open would with `flags` and `mode`, except that no part of it may be a
// symbolic link: each folder on the way is opened from the one before with O_NOFOLLOW, so
// a link planted anywhere (by whoever may write to a folder on the way) is never followed.
// -1 with errno set on failure; ELOOP when a part is a link, with `link` naming it.
int OpenWithoutLinks(const std::string& path, int flags, unsigned mode, std::string& link);

// The folder part of a path ("" for a bare name, "/" for one at the root).
std::string DirectoryOf(const std::string& path);

// Gives `path` to the owner of its folder: files root makes for the server (its password)
// must be the server's user's, whoever runs the command. false with `error` set.
bool GiveToFolderOwner(const std::string& path, std::string& error);

// The database's folder, made private when missing; the error says "cannot create the
// directory <folder>: <reason>".
bool MakeDatabaseFolder(const std::string& dbPath, std::string& error);

}  // namespace vantoro::regserver
