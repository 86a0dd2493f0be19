// add_root_cert CERT.der: adds a DER certificate to the LocalMachine "Root" store, so that
// WinHTTP in this (test) Wine prefix trusts the test CA.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Owns an open certificate store and closes it once when it goes out of scope. Copying is deleted
// so the same handle is never closed twice.
class Store {
  public:
    explicit Store(HCERTSTORE store) : store_(store) {}
    ~Store() {
        if (store_) {
            CertCloseStore(store_, 0);
        }
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    HCERTSTORE get() const { return store_; }

  private:
    HCERTSTORE store_;
};

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks a usage error; every other failure returns 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: add_root_cert CERT.der\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    // Reads the whole file as bytes. A missing file and an empty one both end up as an empty
    // vector.
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // Opening LocalMachine\Root normally needs administrator rights; a failure is reported with
    // its Windows error code.
    Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!root.get()) {
        std::fprintf(stderr, "CertOpenStore failed: %lu\n", GetLastError());
        return 1;
    }
    if (!CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        std::fprintf(stderr, "CertAddEncodedCertificateToStore failed: %lu\n", GetLastError());
        return 1;
    }
    std::printf("added %s to the LocalMachine Root store\n", argv[1]);
    return 0;
}
