#include "tests/support/test_certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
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

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<std::FILE, FileClose>;

constexpr long kDay = 24L * 60 * 60;

std::string OpenSslError(const char* what) {
    std::string text = what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

struct CertOrder {
    const char* commonName;
    long notBefore;  // seconds from now
    long notAfter;
    bool ca;
    const char* altNames;  // nullptr for none
};

bool AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, ctx, nid, const_cast<char*>(value)));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// `issuer`/`issuerKey` null: self-signed by `key`.
Cert MakeCert(const CertOrder& order, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return nullptr;
    }
    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        return nullptr;
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), order.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), order.notAfter);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vantoro tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(order.commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    bool ok = AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (order.ca) {
        ok = ok && AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && AddExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok &&
             AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && AddExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    }
    if (issuer) {
        ok = ok && AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (order.altNames) {
        ok = ok && AddExt(cert.get(), &ctx, NID_subject_alt_name, order.altNames);
    }
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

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
    return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

std::optional<TestCerts> MakeTestCerts(const std::string& dir, std::string* error) {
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
    const char* const hosts = "DNS:localhost,IP:127.0.0.1";
    TestCerts out;
    out.dir = dir;
    out.caCert = dir + "/ca.pem";
    out.caCertDer = dir + "/ca.der";
    out.otherCaCert = dir + "/other-ca.pem";

    Pkey caKey(EVP_RSA_gen(2048));
    Pkey otherCaKey(EVP_RSA_gen(2048));
    if (!caKey || !otherCaKey) {
        return fail(OpenSslError("key generation failed"));
    }
    Cert ca = MakeCert({"Vantoro test CA", -kDay, 30 * kDay, true, nullptr}, caKey.get(), nullptr,
                       nullptr);
    Cert otherCa = MakeCert({"Vantoro untrusted CA", -kDay, 30 * kDay, true, nullptr},
                            otherCaKey.get(), nullptr, nullptr);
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
        Pkey key(EVP_RSA_gen(2048));
        if (!key) {
            return fail(OpenSslError("key generation failed"));
        }
        Cert cert = MakeCert(leaf.order, key.get(), leaf.issuer, leaf.issuerKey);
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
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        return {};
    }
    return buf.data();
}

}  // namespace vantoro::test
