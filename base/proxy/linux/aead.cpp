// AES-256-GCM and the generator from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "base/proxy/aead.h"

namespace vantoro::proxy {

namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// OpenSSL's calls take int lengths, so every size passed to them is narrowed here.
int Size(std::size_t size) {
    return static_cast<int>(size);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AeadSeal(const Key& key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> plaintext) {
    const Context context(EVP_CIPHER_CTX_new());
    // Room for the ciphertext, which GCM makes as long as the plaintext, with the tag after it; 5
    // plaintext bytes give a 21-byte result.
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    int length = 0;
    int final = 0;
    // The associated data goes in through an update with no output buffer. The chain stops at the
    // first call that does not return 1, and the tag is read only after the final step has run.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) !=
            1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), Size(aad.size())) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                          Size(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + length, &final) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, Size(kTagSize),
                            out.data() + plaintext.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> AeadOpen(const Key& key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> sealed) {
    // Anything shorter than a tag cannot hold one; exactly kTagSize bytes means an empty
    // ciphertext.
    if (sealed.size() < kTagSize) {
        return std::nullopt;
    }
    const std::size_t cipherSize = sealed.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(cipherSize), kTagSize, tag.begin());
    const Context context(EVP_CIPHER_CTX_new());
    // One spare byte keeps the buffer non-empty when the ciphertext is empty; the resize below
    // drops it.
    std::vector<std::uint8_t> out(cipherSize + 1);
    int length = 0;
    int final = 0;
    // The expected tag must be set before the final step, because that step is where a mismatch
    // makes the call fail.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) !=
            1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), Size(aad.size())) != 1 ||
        EVP_DecryptUpdate(context.get(), out.data(), &length, sealed.data(), Size(cipherSize)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, Size(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out.data() + length, &final) != 1) {
        return std::nullopt;
    }
    out.resize(cipherSize);
    return out;
}

// True only when OpenSSL filled every byte of `out`.
bool FillRandom(std::span<std::uint8_t> out) {
    return RAND_bytes(out.data(), Size(out.size())) == 1;
}

}  // namespace vantoro::proxy
