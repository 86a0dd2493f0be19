/*
 * Creates, in one directory, a local CA and a server certificate signed by it, each key and
 * certificate stored as a PEM file. MakeSelfSigned checks the names first. It then reuses the CA
 * key and certificate of an earlier run when both load and match, and otherwise generates a P-256
 * CA and writes it. Last, it always generates a fresh P-256 server key and certificate whose
 * subject alternative names come from the names. WritePem does every file write. ReadKey and
 * ReadCert give empty handles on any failure to open or parse, which the caller treats as there
 * being no earlier CA.
 */
#include "regserver/self_signed.h"

#include "regserver/x509.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

// Lets unique_ptr close a FILE; unique_ptr never calls the deleter for a null pointer, so a failed
// fopen is harmless.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;
using x509::Certificate;
using x509::Key;
using x509::OpenSslError;

// Seconds in a day: 24 × 60 × 60 = 86400.
constexpr long kDay = 24L * 60 * 60;
const std::string kOrganization = "VantoroSample local";

bool IsIpAddress(const std::string& name) {
    unsigned char addr[16];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// Writes `cert` when it is non-null, otherwise `key`. The mode given to open applies only to a
// newly created file (and is narrowed by the umask), so fchmod sets it exactly on a file that
// already existed too.
bool WritePem(const std::string& path, mode_t mode, X509* cert, EVP_PKEY* key, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, mode);  // an older file of the same name keeps no wider mode
    // Once fdopen succeeds, the FILE owns the descriptor and fclose closes it; only on failure is
    // the descriptor closed by hand.
    File f(::fdopen(fd, "w"));
    if (!f) {
        ::close(fd);
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The key is written with no cipher, so the file mode is all that guards it.
    const bool ok =
        cert ? PEM_write_X509(f.get(), cert) == 1
             : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Flushing here makes a write failure, such as a full disk, surface before returning true.
    if (!ok || std::fflush(f.get()) != 0) {
        error = path + ": " + OpenSslError("write");
        return false;
    }
    return true;
}

// The "e" mode flag opens with close-on-exec under glibc; a missing or unparsable file yields an
// empty Key.
Key ReadKey(const std::string& path) {
    File f(std::fopen(path.c_str(), "re"));
    return Key(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Same contract as ReadKey: an empty Certificate on any failure.
Certificate ReadCert(const std::string& path) {
    File f(std::fopen(path.c_str(), "re"));
    return Certificate(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

// Steps run in a fixed order: the name list is checked, the directory is created, each name is
// checked, the CA is loaded or made, and then the server key and certificate are made. `out` is
// filled just before the server files are written, so it can hold paths even when false is
// returned.
bool MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names,
                    SelfSignedFiles& out, std::string& error) {
    if (names.empty()) {
        error = "no server name given (--name)";
        return false;
    }
    // An existing directory is accepted as it is; any other mkdir failure stops here.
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
    Key caKey = ReadKey(caKeyPath);
    // The certificate is read only when a key was loaded; without the key it could not sign
    // anyway.
    Certificate ca = caKey ? ReadCert(caCertPath) : nullptr;
    // A missing certificate, or one that does not match the key, replaces both. Clients that
    // trusted the old CA must then trust the new ca.pem.
    if (!ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey.reset(EVP_EC_gen("P-256"));
        ca = caKey ? x509::Issue({kOrganization,
                                  "VantoroSample local CA",
                                  -3600,
                                  3650 * kDay,
                                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}}},
                                 caKey.get(), nullptr, nullptr)
                   : nullptr;
        if (!ca) {
            error = OpenSslError("CA certificate");
            return false;
        }
        // The CA key is written owner-only (0600), and its certificate is world-readable (0644).
        if (!WritePem(caKeyPath, 0600, nullptr, caKey.get(), error) ||
            !WritePem(caCertPath, 0644, ca.get(), nullptr, error)) {
            return false;
        }
    }
    Key serverKey(EVP_EC_gen("P-256"));
    if (!serverKey) {
        error = OpenSslError("key generation");
        return false;
    }
    std::string san;
    for (const std::string& name : names) {
        san += (san.empty() ? "" : ",") + std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    // The first name is also the subject's common name; the certificate is signed with the CA key
    // and carries the CA certificate as its issuer.
    Certificate server = x509::Issue({kOrganization,
                                      names.front(),
                                      -3600,
                                      397 * kDay,
                                      {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid:always"},
                                       {NID_subject_alt_name, san}}},
                                     serverKey.get(), ca.get(), caKey.get());
    if (!server) {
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
