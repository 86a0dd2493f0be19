#include "regserver/commands/set_up_privileged.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "regserver/certs/self_signed.h"
#include "regserver/commands/messages.h"
#include "regserver/commands/privileges.h"
#include "regserver/core/folders.h"

namespace vantoro::regserver {

int SetUpPrivileged(ServeOptions& o, Log& log, RegServer& server, sigset_t& signals) {
    ServerConfig& config = o.config;
    std::string error;
    // Root only long enough to bind and read the key.
    if (HasRootUid() && o.user.empty()) {
        return Fail(
            "refusing to run as root: give --user NAME to drop to after binding, or start it "
            "as an unprivileged user with CAP_NET_BIND_SERVICE");
    }
    ::umask(077);
    // Each connection is a descriptor; the usual soft limit of 1024 is far below the cap.
    rlimit openFiles{};
    if (::getrlimit(RLIMIT_NOFILE, &openFiles) == 0 && openFiles.rlim_cur < openFiles.rlim_max) {
        openFiles.rlim_cur = openFiles.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &openFiles);
    }
    if (!o.logPath.empty() && !log.OpenFile(o.logPath, error)) {
        return Fail(error);
    }
    // The log belongs to the user the server becomes: SIGHUP reopens it after the drop.
    if (!o.logPath.empty() && HasRootUid() && !o.user.empty()) {
        const passwd* pw = ::getpwnam(o.user.c_str());
        if (pw && !log.GiveTo(pw->pw_uid, pw->pw_gid, error)) {
            return Fail(error);
        }
    }
    if (!o.selfSignedDir.empty()) {
        SelfSignedFiles files;
        // The CA's folder and ca.pem must stay readable by local clients.
        ::umask(022);
        const bool made = MakeSelfSigned(o.selfSignedDir, o.names, files, error);
        ::umask(077);
        if (!made) {
            return Fail(error);
        }
        config.certFile = files.serverCert;
        config.keyFile = files.serverKey;
        std::printf("CA file clients must trust: %s\n", files.caCert.c_str());
        std::fflush(stdout);
    } else if (!CheckPrivateFile(config.keyFile, error)) {
        return Fail(error);
    }
    // Like the key, the file with the database's password may be root's alone.
    if (!o.storeFile.empty() && !ReadStoreFile(o.storeFile, o.store, error)) {
        return Fail(error);
    }

    // SIGTERM, SIGINT and SIGHUP are taken by sigwait, never by a loop thread.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!server.Listen(config, error)) {
        return Fail(error);
    }
    // A missing admin socket directory is made while still root and handed to the user
    // the server becomes, who then creates the socket in it. An existing one is left as
    // it is: never hand over a directory the server did not make.
    const std::string adminDir = DirectoryOf(o.adminSocket);
    struct stat adminDirStat {};
    if (!o.user.empty() && HasRootUid() && !adminDir.empty() &&
        ::stat(adminDir.c_str(), &adminDirStat) != 0 && errno == ENOENT) {
        const passwd* pw = ::getpwnam(o.user.c_str());
        if (pw && MakePrivateFolders(adminDir, error) &&
            ::chown(adminDir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return Fail(adminDir + ": " + std::strerror(errno));
        }
    }
    // Likewise the database's missing folders (where the user may not make them, as under
    // /var/lib): made now, as root, each for the user the server becomes.
    const passwd* pw = o.user.empty() || !HasRootUid() ? nullptr : ::getpwnam(o.user.c_str());
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path dir = DirectoryOf(o.dbPath);
         pw && !dir.empty() && dir != dir.root_path() && !std::filesystem::exists(dir, ec);
         dir = dir.parent_path()) {
        missing.push_back(dir);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        if ((::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) ||
            ::chown(dir->c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return Fail(dir->string() + ": " + std::strerror(errno));
        }
    }
    return 0;
}

}  // namespace vantoro::regserver
