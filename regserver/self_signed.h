// A local certificate authority and a server certificate signed by it, for running the
// server where no real certificate exists (a demo, a private network).
#pragma once

#include <string>
#include <vector>

namespace vantoro::regserver {

struct SelfSignedFiles {
    std::string caCert;      // DIR/ca.pem: what a client must trust
    std::string serverCert;  // DIR/server.pem
    std::string serverKey;   // DIR/server.key, readable by the owner only
};

// Makes a fresh CA (its key is never written: nothing more is ever signed with it) and a
// server certificate whose subject alternative names are `names` (IP addresses as IP
// entries, the rest as DNS entries). false, with `error` filled, on any failure.
bool MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names,
                    SelfSignedFiles& out, std::string& error);

}  // namespace vantoro::regserver
