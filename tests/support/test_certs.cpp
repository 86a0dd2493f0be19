/*
 * Generates a throw-away PKI for HTTPS tests: two self-signed CAs, then five leaf certificates,
 * each with its own fresh RSA-2048 key. MakeCert turns a CertOrder into an x509::Request with CA
 * or server extensions and issues it. The Write helpers then store the results as PEM or DER files
 * in the caller's directory. Every failure stops at the first broken step and reports through the
 * optional error string; files written before that step stay on disk. MakeTempDir supplies a fresh
 * directory for the whole set.
 */
#include "tests/support/test_certs.h"

#include "regserver/certs/x509.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantoro::test {
namespace {

// unique_ptr calls this only for a non-null FILE*, so a failed fopen needs no check here.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;
using x509::Certificate;
using x509::Key;
using x509::OpenSslError;

// 86400 seconds; 30 * kDay is 2,592,000.
constexpr long kDay = 24L * 60 * 60;

// What distinguishes the test certificates from one another.
struct CertOrder {
    const char* commonName;
    // Negative values lie in the past, so -kDay means valid since yesterday.
    long notBefore;  // seconds from now
    long notAfter;
    bool ca;
    const char* altNames;  // nullptr for none
};

// `issuer`/`issuerKey` null: self-signed by `key`.
Certificate MakeCert(const CertOrder& order, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    // Every certificate gets a hash-based subject key identifier; the extensions added below
    // depend on the order and the issuer.
    x509::Request request{"Vantoro tests",
                          order.commonName,
                          order.notBefore,
                          order.notAfter,
                          {{NID_subject_key_identifier, "hash"}}};
    // A CA may sign certificates and CRLs; a leaf may only sign, encipher keys and act as a TLS
    // server.
    if (order.ca) {
        request.extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
        request.extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    } else {
        request.extensions.push_back({NID_basic_constraints, "critical,CA:FALSE"});
        request.extensions.push_back({NID_key_usage, "critical,digitalSignature,keyEncipherment"});
        request.extensions.push_back({NID_ext_key_usage, "serverAuth"});
    }
    // Only a certificate signed by another one carries an authority key identifier, so the
    // self-signed ones have none.
    if (issuer) {
        request.extensions.push_back({NID_authority_key_identifier, "keyid:always"});
    }
    if (order.altNames) {
        request.extensions.push_back({NID_subject_alt_name, order.altNames});
    }
    return x509::Issue(request, key, issuer, issuerKey);
}

// "wb" truncates an existing file; true only when the file opened and OpenSSL reports success (1).
bool WritePem(const std::string& path, X509* cert) {
    File f(std::fopen(path.c_str(), "wb"));
    return f && PEM_write_X509(f.get(), cert) == 1;
}

bool WriteDer(const std::string& path, X509* cert) {
    File f(std::fopen(path.c_str(), "wb"));
    return f && i2d_X509_fp(f.get(), cert) == 1;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
    File f(std::fopen(path.c_str(), "wb"));
    // Written without a cipher or passphrase, so the key file is plain PEM.
    return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

std::optional<TestCerts> MakeTestCerts(const std::string& dir, std::string* error) {
    // Fills `error` only when the caller passed one; the result is always nullopt.
    auto fail = [&](std::string text) -> std::optional<TestCerts> {
        if (error) {
            *error = std::move(text);
        }
        return std::nullopt;
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail("cannot create " + dir + ": " + ec.message());
    }
    // Shared by every leaf that should match a loopback connection by name or by address.
    const char* const hosts = "DNS:localhost,IP:127.0.0.1";
    TestCerts out;
    out.dir = dir;
    out.caCert = dir + "/ca.pem";
    out.caCertDer = dir + "/ca.der";
    out.otherCaCert = dir + "/other-ca.pem";

    // Each CA has its own key, so nothing signed by the untrusted CA verifies against ca.pem.
    Key caKey(EVP_RSA_gen(2048));
    Key otherCaKey(EVP_RSA_gen(2048));
    if (!caKey || !otherCaKey) {
        return fail(OpenSslError("key generation failed"));
    }
    Certificate ca = MakeCert({"Vantoro test CA", -kDay, 30 * kDay, true, nullptr}, caKey.get(),
                              nullptr, nullptr);
    Certificate otherCa = MakeCert({"Vantoro untrusted CA", -kDay, 30 * kDay, true, nullptr},
                                   otherCaKey.get(), nullptr, nullptr);
    // Stops at the first failed issue or write; any file already written stays on disk.
    if (!ca || !otherCa || !WritePem(out.caCert, ca.get()) || !WriteDer(out.caCertDer, ca.get()) ||
        !WritePem(out.otherCaCert, otherCa.get())) {
        return fail(OpenSslError("CA certificate failed"));
    }

    struct Leaf {
        const char* name;
        CertOrder order;
        X509* issuer;
        EVP_PKEY* issuerKey;
        CertPair* pair;
    };
    // The `pair` pointers aim into the local `out`, which is only copied out after the loop has
    // filled every path.
    const Leaf leaves[] = {
        {"server",
         {"localhost", -kDay, 30 * kDay, false, hosts},
         ca.get(),
         caKey.get(),
         &out.server},
        {"expired",
         {"localhost", -30 * kDay, -kDay, false, hosts},
         ca.get(),
         caKey.get(),
         &out.expired},
        {"selfsigned",
         {"localhost", -kDay, 30 * kDay, false, hosts},
         nullptr,
         nullptr,
         &out.selfSigned},
        {"wronghost",
         {"wrong-host.invalid", -kDay, 30 * kDay, false, "DNS:wrong-host.invalid"},
         ca.get(),
         caKey.get(),
         &out.wrongHost},
        {"untrusted",
         {"localhost", -kDay, 30 * kDay, false, hosts},
         otherCa.get(),
         otherCaKey.get(),
         &out.untrusted},
    };
    for (const Leaf& leaf : leaves) {
        // A new key per leaf, so no two leaves share a private key.
        Key key(EVP_RSA_gen(2048));
        if (!key) {
            return fail(OpenSslError("key generation failed"));
        }
        Certificate cert = MakeCert(leaf.order, key.get(), leaf.issuer, leaf.issuerKey);
        leaf.pair->cert = dir + "/" + leaf.name + ".pem";
        leaf.pair->key = dir + "/" + leaf.name + ".key";
        if (!cert || !WritePem(leaf.pair->cert, cert.get()) ||
            !WriteKey(leaf.pair->key, key.get())) {
            return fail(OpenSslError(leaf.name));
        }
    }
    return out;
}

std::string MakeTempDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is set and non-empty. With prefix "vantoro-busy" and no TMPDIR,
    // the pattern is "/tmp/vantoro-busy-XXXXXX".
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        // An empty string tells the caller that no directory was made.
        return {};
    }
    return buf.data();
}

}  // namespace vantoro::test
