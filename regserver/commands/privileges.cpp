/*
 * Privilege checks for the daemon: it refuses files that group or others can access, detects root
 * in any of the three user ids, and switches for good to a named user.
 */
#include "regserver/commands/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vantoro::regserver {

bool CheckPrivateFile(const std::string& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file passes; any other stat failure is an error.
        if (errno == ENOENT) {
            return true;
        }
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // The mode is printed in octal with the file-type bits masked off, for example 0644.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "permissions " + std::string(mode) + " for " + path +
                " are too open: it must not be accessible by group or others (chmod 600 " + path +
                ")";
        return false;
    }
    return true;
}

bool HasRootUid() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0) {
        // Reports root when the ids cannot be read, so a failure is never taken as unprivileged.
        return true;  // cannot tell: assume the worst
    }
    return real == 0 || effective == 0 || saved == 0;
}

bool DropPrivileges(const std::string& user, std::string& error) {
    // errno is cleared because getpwnam returns null both for an unknown user (errno untouched)
    // and for a lookup error.
    errno = 0;
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) {
        error = "--user " + user + ": " + (errno ? std::strerror(errno) : "no such user");
        return false;
    }
    // The groups are changed before the user below, because once setresuid leaves root, initgroups
    // and setresgid are no longer permitted.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (uid == 0) {
        error = "--user " + user + ": that is root";
        return false;
    }
    // Without root this only succeeds when the process already runs as that user and holds no root
    // id.
    if (::geteuid() != 0) {
        if (::getuid() == uid && !HasRootUid()) {
            return true;  // already that user
        }
        error = "--user " + user + ": changing the user needs root";
        return false;
    }
    // initgroups replaces every supplementary group root had (setgroups) with the
    // user's own.
    if (::initgroups(pw->pw_name, gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        error = "cannot become " + user + ": " + std::strerror(errno);
        return false;
    }
    // setresuid from root to another user drops every capability; make sure of it.
    if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0 || HasRootUid()) {
        // If any of these calls succeeds, or a root id remains, the drop did not hold.
        error = "root could be regained after becoming " + user + "; refusing to run";
        return false;
    }
    return true;
}

}  // namespace vantoro::regserver
