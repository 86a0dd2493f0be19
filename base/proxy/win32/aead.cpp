// AES-256-GCM and the generator from the system's BCrypt.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "base/proxy/aead.h"

namespace vantoro::proxy {

namespace {

// Deleters that let unique_ptr close the algorithm provider and destroy the key handle when their
// owners go out of scope.
struct AlgorithmClose {
    void operator()(BCRYPT_ALG_HANDLE handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct KeyDestroy {
    void operator()(BCRYPT_KEY_HANDLE handle) const { BCryptDestroyKey(handle); }
};
using Algorithm = std::unique_ptr<std::remove_pointer_t<BCRYPT_ALG_HANDLE>, AlgorithmClose>;
using KeyHandle = std::unique_ptr<std::remove_pointer_t<BCRYPT_KEY_HANDLE>, KeyDestroy>;

// NTSTATUS values from zero up are success or informational; negative values are errors.
bool Ok(NTSTATUS status) {
    return status >= 0;
}

// The algorithm in GCM mode with `key` imported; both handles empty on failure.
bool OpenKey(const Key& key, Algorithm& algorithm, KeyHandle& keyHandle) {
    BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
    if (!Ok(BCryptOpenAlgorithmProvider(&rawAlgorithm, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
        return false;
    }
    algorithm.reset(rawAlgorithm);
    // A writable copy of the mode name, because BCryptSetProperty takes a non-const pointer;
    // sizeof counts the terminating null as part of the property value.
    wchar_t mode[] = BCRYPT_CHAIN_MODE_GCM;
    if (!Ok(BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                              sizeof(mode), 0))) {
        return false;
    }
    // Copied for the same reason: the key import takes a non-const buffer.
    std::array<std::uint8_t, kKeySize> secret = key;
    BCRYPT_KEY_HANDLE rawKey = nullptr;
    if (!Ok(BCryptGenerateSymmetricKey(algorithm.get(), &rawKey, nullptr, 0, secret.data(),
                                       static_cast<ULONG>(secret.size()), 0))) {
        return false;
    }
    keyHandle.reset(rawKey);
    return true;
}

// Holds its own nonce, associated data and tag so the pointers in `info` stay valid for the whole
// call. Because `info` points into this object, a copy or move would leave those pointers aimed at
// the old one.
struct GcmInfo {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    Nonce nonce;
    std::vector<std::uint8_t> aad;
    std::array<std::uint8_t, kTagSize> tag{};

    GcmInfo(const Nonce& n, std::span<const std::uint8_t> a)
        : info{}, nonce(n), aad(a.begin(), a.end()) {
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = nonce.data();
        info.cbNonce = static_cast<ULONG>(nonce.size());
        info.pbAuthData = aad.data();
        info.cbAuthData = static_cast<ULONG>(aad.size());
        info.pbTag = tag.data();
        info.cbTag = static_cast<ULONG>(tag.size());
    }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> AeadSeal(const Key& key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> plaintext) {
    Algorithm algorithm;
    KeyHandle keyHandle;
    if (!OpenKey(key, algorithm, keyHandle)) {
        return std::nullopt;
    }
    GcmInfo gcm(nonce, aad);
    // Copied into a vector because BCryptEncrypt takes a non-const input buffer.
    std::vector<std::uint8_t> input(plaintext.begin(), plaintext.end());
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    ULONG written = 0;
    // The output length given is the ciphertext's alone, so the call leaves the tag space free and
    // writes the tag into gcm.tag through info.pbTag. A short write counts as failure.
    if (!Ok(BCryptEncrypt(keyHandle.get(), input.data(), static_cast<ULONG>(input.size()),
                          &gcm.info, nullptr, 0, out.data(), static_cast<ULONG>(input.size()),
                          &written, 0)) ||
        written != input.size()) {
        return std::nullopt;
    }
    // Appends the tag after the ciphertext, the same layout the OpenSSL build writes.
    std::copy(gcm.tag.begin(), gcm.tag.end(),
              out.begin() + static_cast<std::ptrdiff_t>(input.size()));
    return out;
}

std::optional<std::vector<std::uint8_t>> AeadOpen(const Key& key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kTagSize) {
        return std::nullopt;
    }
    Algorithm algorithm;
    KeyHandle keyHandle;
    if (!OpenKey(key, algorithm, keyHandle)) {
        return std::nullopt;
    }
    const std::size_t cipherSize = sealed.size() - kTagSize;
    GcmInfo gcm(nonce, aad);
    // The expected tag must be in gcm.tag before BCryptDecrypt, which checks it against the tag it
    // computes.
    std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(cipherSize), kTagSize,
                gcm.tag.begin());
    std::vector<std::uint8_t> input(sealed.begin(),
                                    sealed.begin() + static_cast<std::ptrdiff_t>(cipherSize));
    // A spare byte keeps the buffer non-empty for an empty ciphertext; the resize below removes
    // it.
    std::vector<std::uint8_t> out(cipherSize + 1);
    ULONG written = 0;
    // A changed tag or text fails here with STATUS_AUTH_TAG_MISMATCH.
    if (!Ok(BCryptDecrypt(keyHandle.get(), input.data(), static_cast<ULONG>(input.size()),
                          &gcm.info, nullptr, 0, out.data(), static_cast<ULONG>(out.size()),
                          &written, 0)) ||
        written != cipherSize) {
        return std::nullopt;
    }
    out.resize(cipherSize);
    return out;
}

// True only for a success status from the system-preferred generator.
bool FillRandom(std::span<std::uint8_t> out) {
    return Ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                              BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace vantoro::proxy
