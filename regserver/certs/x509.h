// Issues X.509 certificates with OpenSSL: the server's --self-signed mode and the tests'
// certificates are both made here.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_resource.h"

namespace vantoro::x509 {

using Key = UniquePtrWith<EVP_PKEY, EVP_PKEY_free>;
using Certificate = UniquePtrWith<X509, X509_free>;

struct Request {
    std::string organization;
    std::string commonName;
    long notBefore = 0;  // seconds from now
    long notAfter = 0;
    // v3 extensions in OpenSSL's configuration syntax, added in this order.
    std::vector<std::pair<int, std::string>> extensions;
};

// A certificate for `key` with a random positive serial, signed with SHA-256 by
// `issuerKey` in the name of `issuer`, or by `key` itself when `issuer` is null.
// nullptr when OpenSSL refuses any part of it (OpenSslError tells why).
Certificate Issue(const Request& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey);

// `what`, followed by OpenSSL's latest error text when it has one.
std::string OpenSslError(const char* what);

}  // namespace vantoro::x509
