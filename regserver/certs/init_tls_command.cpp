/*
 * Runs the init-tls command: MakeSelfSigned writes the CA and the server certificate into `dir`,
 * then the file paths, the names joined with ", " and the commands that make clients trust the CA
 * are printed to standard output.
 */
#include "regserver/certs/init_tls_command.h"

#include <sys/stat.h>

#include <cstdio>

#include "regserver/certs/self_signed.h"

namespace vantoro::regserver {

bool RunInitTls(const std::string& dir, const std::vector<std::string>& names, std::string& error) {
    ::umask(022);
    SelfSignedFiles files;
    if (!MakeSelfSigned(dir, names, files, error)) {
        return false;
    }
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    std::printf("certificate: %s (for %s)\nkey:         %s (mode 0600)\nclients must trust: %s\n",
                files.serverCert.c_str(), list.c_str(), files.serverKey.c_str(),
                files.caCert.c_str());
    // names.front() exists because MakeSelfSigned refuses an empty list before this point.
    std::fputs(TrustCommands(files.caCert, names.front()).c_str(), stdout);
    return true;
}

}  // namespace vantoro::regserver
