/*
 * Builds a local certificate authority and a server certificate in one folder, so the server can
 * run without a certificate from elsewhere. MakeSelfSigned checks the names and the folder, then
 * reuses a CA found there when its key matches, it carries name constraints and it still vouches
 * for a server certificate issued for the current names; otherwise it makes a new CA limited to
 * those names. Every file goes through WritePem, which writes under a random temporary name in the
 * folder opened once and renames it into place. Building and signing each certificate is left to
 * x509::Issue.
 */
#include "regserver/certs/self_signed.h"

#include "base/linux/unique_fd.h"
#include "regserver/certs/x509.h"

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

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;
using x509::Certificate;
using x509::Key;
using x509::OpenSslError;

// Seconds in one day; lifetimes below count in it, e.g. 397 * kDay is 34,300,800 seconds for the
// server certificate.
constexpr long kDay = 24L * 60 * 60;
const std::string kOrganization = "VantoroSample local";

// True for a literal IPv4 or IPv6 address; 16 bytes hold either form. Such names become IP subject
// alternative names, all others DNS ones.
bool IsIpAddress(const std::string& name) {
    unsigned char addr[16];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// Written under a fresh temporary name (O_EXCL | O_NOFOLLOW: nothing planted there is
// followed or reused), then renamed over the final name, which replaces a planted link
// rather than writing through it.
bool WritePem(int dirFd, const std::string& dir, const std::string& name, mode_t mode, X509* cert,
              EVP_PKEY* key, std::string& error) {
    std::string tmp;
    UniqueFd fd;
    // Up to 16 names are tried; only EEXIST, a name already taken, leads to another try, while any
    // other open error ends the loop and is reported below.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        unsigned char random[6];
        // Six random bytes become twelve hex digits, so ca.key is first written as ".ca.key."
        // followed by those digits, a hidden name beside the final one.
        RAND_bytes(random, sizeof random);
        tmp = "." + name + ".";
        for (const unsigned char b : random) {
            tmp += "0123456789abcdef"[b >> 4];
            tmp += "0123456789abcdef"[b & 0x0f];
        }
        fd.Reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode));
        if (!fd && errno != EEXIST) {
            break;
        }
    }
    const std::string path = dir + "/" + name;
    if (!fd) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd.get(), mode);  // whatever the umask
    File f(::fdopen(fd.get(), "w"));
    if (!f) {
        // When fdopen fails, Reset closes the descriptor and the empty temporary file is removed,
        // so nothing half-made stays behind.
        fd.Reset();
        ::unlinkat(dirFd, tmp.c_str(), 0);
        error = path + ": " + std::strerror(errno);
        return false;
    }
    fd.release();  // the stream owns it now
    // A non-null cert selects a certificate file; otherwise the private key is written
    // unencrypted, and only the file mode keeps it private.
    const bool ok =
        cert ? PEM_write_X509(f.get(), cert) == 1
             : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fflush and fsync put the bytes on disk before the rename, so the final name never refers to
    // a partly written file.
    if (!ok || std::fflush(f.get()) != 0 || ::fsync(::fileno(f.get())) != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        error = path + ": " + OpenSslError("write");
        return false;
    }
    // The stream is closed before the rename; from here on only the temporary name has to be
    // cleaned up on failure.
    f.reset();
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

// Opens a folder entry for reading without following a link in its last part; nullptr when it is
// missing, is a link, or fdopen fails.
File OpenNoFollow(int dirFd, const std::string& name) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return nullptr;
    }
    File f(::fdopen(fd.get(), "r"));
    if (f) {
        fd.release();  // the stream owns it now
    }
    return f;
}

// A missing, unreadable or malformed file gives a null Key, which the caller treats as no CA
// rather than as an error.
Key ReadKey(int dirFd, const std::string& name) {
    File f = OpenNoFollow(dirFd, name);
    return Key(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

Certificate ReadCert(int dirFd, const std::string& name) {
    File f = OpenNoFollow(dirFd, name);
    return Certificate(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The CA may vouch for these names only: a stolen CA key cannot sign for other sites.
std::string NameConstraints(const std::vector<std::string>& names) {
    std::string nc = "critical";
    for (const std::string& name : names) {
        unsigned char addr[16];
        if (inet_pton(AF_INET, name.c_str(), addr) == 1) {
            nc += ",permitted;IP:" + name + "/255.255.255.255";
        } else if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
            nc += ",permitted;IP:" + name + "/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
        } else {
            nc += ",permitted;DNS:" + (name.starts_with("*.") ? name.substr(2) : name);
        }
    }
    return nc;
}

struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// Whether `ca` vouches for `cert`, its name constraints included.
bool Vouches(X509* ca, X509* cert) {
    // A store holding only `ca` is built and `cert` is verified against it with OpenSSL's usual
    // checks; any allocation or setup failure counts as not vouching.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return false;
    }
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace

bool MakeSelfSigned(const std::string& dir, const std::vector<std::string>& names,
                    SelfSignedFiles& out, std::string& error) {
    if (names.empty()) {
        error = "no server name given (--name)";
        return false;
    }
    for (const std::string& name : names) {
        // The names go into an OpenSSL configuration string: nothing that could add entries.
        const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            // Letters, digits, '.', '-', ':' for IPv6 and '*' for wildcards pass; a comma, for
            // one, would begin another entry in the configuration string.
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                   c == ':' || c == '*';
        });
        if (!plain) {
            error = "--name " + name + ": a host name or an IP address, please";
            return false;
        }
    }
    // An existing folder is accepted here; its owner and mode are checked below through the
    // descriptor, not through the path.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // Keys are written here as whoever runs this, often root: the folder must be that
    // user's own and closed to others' writes, and not a link to somewhere else.
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dirFd.get() < 0 || ::fstat(dirFd.get(), &st) != 0) {
        error = dir + ": " + std::strerror(errno) +
                (errno == ELOOP || errno == ENOTDIR ? " (a link or not a folder)" : "");
        return false;
    }
    // Compared with the effective user, the one whose files the keys become.
    if (st.st_uid != ::geteuid()) {
        error = dir + ": owned by another user (uid " + std::to_string(st.st_uid) +
                "); refusing to write keys there";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = dir + ": writable by group or others; refusing to write keys there";
        return false;
    }
    // The CA of an earlier start is kept, so its clients go on trusting the server, as
    // long as it may vouch for every name asked for now.
    Key caKey = ReadKey(dirFd.get(), "ca.key");
    // The CA certificate is read only when its key was found, since without the key it could sign
    // nothing.
    Certificate ca = caKey ? ReadCert(dirFd.get(), "ca.pem") : nullptr;
    // A CA made before CAs carried name constraints is replaced once.
    if (ca && (X509_check_private_key(ca.get(), caKey.get()) != 1 ||
               X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1) < 0)) {
        // Also dropped when ca.pem does not belong to ca.key; either way the block below then
        // makes a new CA.
        ca.reset();
    }
    // A fresh P-256 key on every run, so the server key is replaced at each start even when the CA
    // is kept.
    Key serverKey(EVP_EC_gen("P-256"));
    if (!serverKey) {
        error = OpenSslError("key generation");
        return false;
    }
    std::string san;
    for (const std::string& name : names) {
        san += (san.empty() ? "" : ",") + std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    // Captures ca and caKey by reference, so a call after a new CA is made signs with the new one;
    // notBefore -3600 makes the certificate valid from an hour before now, for 397 days.
    const auto issueServer = [&] {
        return x509::Issue({kOrganization,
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
    };
    Certificate server = ca ? issueServer() : nullptr;
    // No kept CA, a refused issue, or a kept CA whose name constraints leave out a current name:
    // each leads to a new CA.
    if (!server || !Vouches(ca.get(), server.get())) {
        // Errors queued by the failed attempt are dropped, so OpenSslError below reports only a
        // failure of the new attempt.
        ERR_clear_error();
        caKey.reset(EVP_EC_gen("P-256"));
        // Self-signed (no issuer), valid 3650 days, able to sign end certificates only
        // (pathlen:0), and limited to the current names.
        ca = caKey ? x509::Issue({kOrganization,
                                  "VantoroSample local CA",
                                  -3600,
                                  3650 * kDay,
                                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_name_constraints, NameConstraints(names)}}},
                                 caKey.get(), nullptr, nullptr)
                   : nullptr;
        if (!ca) {
            error = OpenSslError("CA certificate");
            return false;
        }
        server = issueServer();
        if (!server) {
            error = OpenSslError("server certificate (check the --name values)");
            return false;
        }
        // The new CA is written before the server files, so a failure part way never leaves a new
        // server certificate on disk beside an old CA.
        if (!WritePem(dirFd.get(), dir, "ca.key", 0600, nullptr, caKey.get(), error) ||
            !WritePem(dirFd.get(), dir, "ca.pem", 0644, ca.get(), nullptr, error)) {
            return false;
        }
    }
    // The paths are filled before the writes, so `out` is set even when false is returned.
    out.caCert = dir + "/ca.pem";
    out.serverCert = dir + "/server.pem";
    out.serverKey = dir + "/server.key";
    // The key goes before the certificate; when the kept CA is reused, these two files are the
    // only ones that change.
    return WritePem(dirFd.get(), dir, "server.key", 0600, nullptr, serverKey.get(), error) &&
           WritePem(dirFd.get(), dir, "server.pem", 0644, server.get(), nullptr, error);
}

}  // namespace vantoro::regserver
