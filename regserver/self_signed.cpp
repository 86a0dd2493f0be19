#include "regserver/self_signed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vantoro::regserver {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

std::string OpenSslError(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

bool IsIpAddress(const std::string& name) {
    unsigned char addr[16];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Cert NewCert(EVP_PKEY* key, const std::string& commonName, long days) {
    Cert cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return nullptr;
    }
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!ok || X509_set_version(cert.get(), 2) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("VantoroSample local"),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1) {
        return nullptr;
    }
    return cert;
}

bool WritePem(const std::string& path, mode_t mode, X509* cert, EVP_PKEY* key, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, mode);  // an older file of the same name keeps no wider mode
    File f(::fdopen(fd, "w"));
    if (!f) {
        ::close(fd);
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok =
        cert ? PEM_write_X509(f.get(), cert) == 1
             : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok || std::fflush(f.get()) != 0) {
        error = path + ": " + OpenSslError("write");
        return false;
    }
    return true;
}

Pkey ReadKey(const std::string& path) {
    File f(std::fopen(path.c_str(), "re"));
    return Pkey(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert ReadCert(const std::string& path) {
    File f(std::fopen(path.c_str(), "re"));
    return Cert(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

bool MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names,
                    SelfSignedFiles& out, std::string& error) {
    if (names.empty()) {
        error = "no server name given (--name)";
        return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    for (const std::string& name : names) {
        // The names go into an OpenSSL configuration string: nothing that could add entries.
        const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                   c == ':' || c == '*';
        });
        if (!plain) {
            error = "--name " + name + ": a host name or an IP address, please";
            return false;
        }
    }
    const std::string caCertPath = dir + "/ca.pem";
    const std::string caKeyPath = dir + "/ca.key";
    // The CA of an earlier start is kept, so its clients go on trusting the server.
    Pkey caKey = ReadKey(caKeyPath);
    Cert ca = caKey ? ReadCert(caCertPath) : nullptr;
    if (!ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey.reset(EVP_EC_gen("P-256"));
        ca = caKey ? NewCert(caKey.get(), "VantoroSample local CA", 3650) : nullptr;
        if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
            !AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
            !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
            !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
            X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
            error = OpenSslError("CA certificate");
            return false;
        }
        if (!WritePem(caKeyPath, 0600, nullptr, caKey.get(), error) ||
            !WritePem(caCertPath, 0644, ca.get(), nullptr, error)) {
            return false;
        }
    }
    Pkey serverKey(EVP_EC_gen("P-256"));
    if (!serverKey) {
        error = OpenSslError("key generation");
        return false;
    }
    std::string san;
    for (const std::string& name : names) {
        san += (san.empty() ? "" : ",") + std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    Cert server = NewCert(serverKey.get(), names.front(), 397);
    if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !AddExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExt(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        !AddExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        !AddExt(server.get(), ca.get(), NID_subject_alt_name, san) ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        error = OpenSslError("server certificate (check the --name values)");
        return false;
    }
    out.caCert = caCertPath;
    out.serverCert = dir + "/server.pem";
    out.serverKey = dir + "/server.key";
    return WritePem(out.serverKey, 0600, nullptr, serverKey.get(), error) &&
           WritePem(out.serverCert, 0644, server.get(), nullptr, error);
}

}  // namespace vantoro::regserver
