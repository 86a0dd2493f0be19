/*
 * Builds and signs X.509 version 3 certificates through OpenSSL: Issue sets the validity, a random
 * serial, the subject and issuer names and the requested extensions, then signs, and OpenSslError
 * turns OpenSSL's error queue into text for callers' messages.
 */
#include "regserver/certs/x509.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace vantoro::x509 {
namespace {

struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

// Appends one UTF-8 entry; length -1 means the value runs to its terminating null, position -1
// means at the end of the name.
bool AddName(X509_NAME* name, const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
}

bool SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return false;
    }
    // Clearing the top bit keeps the 16-byte number positive when read as the signed integer a
    // serial is.
    bytes[0] &= 0x7f;  // serial numbers are positive
    std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

}  // namespace

Certificate Issue(const Request& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    Certificate cert(X509_new());
    // Version value 2 means X.509 v3, which extensions need; any failure drops the half-built
    // certificate through the unique pointer.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.notBefore) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.notAfter) ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!AddName(subject, "O", request.organization) ||
        !AddName(subject, "CN", request.commonName) ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1) {
        return nullptr;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer so extensions such as authorityKeyIdentifier can find its key
    // identifier; for a self-signed certificate the certificate itself plays that part.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : request.extensions) {
        std::unique_ptr<X509_EXTENSION, ExtFree> ext(
            X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
            return nullptr;
        }
    }
    if (X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

std::string OpenSslError(const char* what) {
    std::string text = what;
    // Only the oldest queued error is taken and removed; any later ones stay in the queue.
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

}  // namespace vantoro::x509
