// `init-tls`: a certificate for getting started, a local CA and a server certificate for
// `names` in `dir` (where the unit loads them from). The CA's certificate is for every local
// user to read; the keys are root's, which systemd hands to the service as credentials.
#pragma once

#include <string>
#include <vector>

namespace vantoro::regserver {

// Makes the files and prints where they are; false with `error` filled.
bool RunInitTls(const std::string& dir, const std::vector<std::string>& names, std::string& error);

}  // namespace vantoro::regserver
