// Certificates made at test time for the HTTPS tests; nothing of this is ever committed.
//
// MakeTestCerts(dir) writes, into `dir` (created when missing), RSA-2048/SHA-256 files:
//   ca.pem, ca.der          the test CA: trust it (SSL_CERT_FILE on Linux, the "Root"
//                           store on Windows through tests/support/win32/add_root_cert)
//   server.pem/.key         CN localhost, SAN DNS:localhost + IP:127.0.0.1, signed by the CA
//   expired.pem/.key        like server, but valid only until yesterday
//   selfsigned.pem/.key     like server, but signed by its own key
//   wronghost.pem/.key      signed by the CA, SAN DNS:wrong-host.invalid only
//   untrusted.pem/.key      like server, but signed by other-ca.pem, a CA nobody trusts
// The same is available to scripts as `vantoro-test-make-certs DIR`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::test {

struct CertPair {
    std::string cert;  // PEM file
    std::string key;   // PEM file, unencrypted
};

struct TestCerts {
    std::string dir;
    std::string caCert;     // PEM
    std::string caCertDer;  // DER, for CertAddEncodedCertificateToStore
    std::string otherCaCert;
    CertPair server;
    CertPair expired;
    CertPair selfSigned;
    CertPair wrongHost;
    CertPair untrusted;
};

// std::nullopt (and `error` filled when given) when OpenSSL or the file system failed.
std::optional<TestCerts> MakeTestCerts(const std::string& dir, std::string* error = nullptr);

// A fresh private directory under $TMPDIR (or /tmp), named after `prefix`.
std::string MakeTempDir(std::string_view prefix);

}  // namespace vantoro::test
