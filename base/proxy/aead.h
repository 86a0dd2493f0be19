// Every platform supplies the cipher of the proxy messages (AES-256-GCM, 12-byte nonce,
// 16-byte tag) and its cryptographic generator: OpenSSL on Linux, BCrypt on Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/proxy/wire.h"

namespace vantoro::proxy {

// Ciphertext followed by the tag; nullopt when the cipher failed.
std::optional<std::vector<std::uint8_t>> AeadSeal(const Key& key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> plaintext);

// The plaintext; nullopt when the tag does not match (forged or changed) or the cipher failed.
std::optional<std::vector<std::uint8_t>> AeadOpen(const Key& key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> sealed);

bool FillRandom(std::span<std::uint8_t> out);

}  // namespace vantoro::proxy
