// A local certificate authority and a server certificate signed by it, for running the
// server where no real certificate exists (a demo, a private network).
#pragma once

#include <string>
#include <vector>

namespace vantoro::regserver {

struct SelfSignedFiles {
    std::string caCert;      // DIR/ca.pem: what a client must trust (its key: DIR/ca.key)
    std::string serverCert;  // DIR/server.pem
    std::string serverKey;   // DIR/server.key, readable by the owner only
};

// Makes a CA in DIR (ca.pem, and ca.key readable by the owner only), or keeps the one an
// earlier start made there, and a fresh server certificate signed by it whose subject
// alternative names are `names` (IP addresses as IP entries, the rest as DNS entries).
// false, with `error` filled, on any failure.
bool MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names,
                    SelfSignedFiles& out, std::string& error);

}  // namespace vantoro::regserver
