/*
 * Computes the one-time codes of the console's second factor. HotpCode turns a key and an 8-byte
 * big-endian counter into a zero-padded decimal code by HMAC-SHA1 and dynamic truncation. TotpCode
 * and MatchTotp feed it 30-second steps of Unix time, and ClaimTotpCode adds a once-only claim of
 * the matched step in the OperatorStore. NewTotpSecret draws the raw key, and Base32 and TotpUri
 * turn it into the text an authenticator app is given.
 */
#include "regserver/accounts/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

namespace vantoro::regserver {

std::string HotpCode(std::string_view key, std::uint64_t counter, int digits) {
    std::array<unsigned char, 8> message{};
    // The counter is written big-endian, low byte last: counter 1 gives the bytes 00 00 00 00 00
    // 00 00 01.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int macSize = 0;
    // SHA-1 gives 20 bytes. A failed HMAC or a shorter result returns an empty string, which can
    // never equal a six-character code in MatchTotp.
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
             mac.data(), &macSize) == nullptr ||
        macSize < 20) {
        return {};
    }
    // Dynamic truncation: four bytes from where the last nibble points.
    const std::size_t offset = mac[macSize - 1] & 0x0f;
    // The top bit of the first byte is masked so the value fits in 31 bits. The offset is at most
    // 15, so offset + 3 stays within the 20 bytes. Example: a last byte of 0x5a gives offset 10
    // and reads mac[10..13].
    const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                 static_cast<std::uint32_t>(mac[offset + 3]);
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) {
        modulus *= 10;
    }
    // For six digits the modulus is 1000000; a remainder of 1234 becomes "001234" after padding.
    std::string code = std::to_string(binary % modulus);
    return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::int64_t TotpStep(std::int64_t unixSeconds) {
    // Negative times clamp to step 0; 59 seconds gives step 1 and 60 gives step 2.
    return unixSeconds < 0 ? 0 : unixSeconds / kTotpStepSeconds;
}

std::string TotpCode(std::string_view key, std::int64_t unixSeconds, int digits) {
    return HotpCode(key, static_cast<std::uint64_t>(TotpStep(unixSeconds)), digits);
}

std::optional<std::int64_t> MatchTotp(std::string_view key, std::string_view code,
                                      std::int64_t unixSeconds) {
    if (code.size() != 6 || key.empty()) {
        return std::nullopt;
    }
    const std::int64_t now = TotpStep(unixSeconds);
    // Every candidate is computed and compared, so the time taken does not say which matched.
    std::optional<std::int64_t> found;
    // At step 0 the earlier neighbour is -1 and is skipped. If more than one step matches, the
    // latest one is kept, since found is overwritten in order.
    for (const std::int64_t step : {now - 1, now, now + 1}) {
        if (step < 0) {
            continue;
        }
        const std::string expected = HotpCode(key, static_cast<std::uint64_t>(step));
        if (expected.size() == code.size() &&
            CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0) {
            found = step;
        }
    }
    return found;
}

std::string Base32(std::string_view bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // Only the leftover low bits matter (at most 12 after a byte is added), so bits shifted
        // out of the 32-bit buffer are harmless.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 0x1f];
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right: the single byte 0xff gives '7' then '4'. A
    // 20-byte secret is 160 bits, which makes 32 characters with none left over.
    if (bits > 0) {
        out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
    }
    return out;
}

std::string NewTotpSecret() {
    std::string secret(kTotpSecretBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                   static_cast<int>(secret.size())) != 1) {
        return {};
    }
    return secret;
}

std::string TotpUri(std::string_view operatorName, std::string_view secret) {
    // Operator names are letters, digits, '.', '_' and '-': nothing to escape.
    return "otpauth://totp/VantoroSample:" + std::string(operatorName) +
           "?secret=" + Base32(secret) + "&issuer=VantoroSample";
}

TotpVerdict ClaimTotpCode(OperatorStore& store, const std::string& name, std::string_view secret,
                          std::string_view code, std::int64_t unixSeconds) {
    const auto step = MatchTotp(secret, code, unixSeconds);
    if (!step) {
        return TotpVerdict::WrongCode;
    }
    std::string error;
    // Any result other than Done, including a store error, is reported as Reused, so the code is
    // not accepted.
    if (store.ClaimTotpStep(name, *step, error) != OperatorStore::Change::Done) {
        return TotpVerdict::Reused;
    }
    return TotpVerdict::Accepted;
}

}  // namespace vantoro::regserver
