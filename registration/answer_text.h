// The server's answer as the transports keep and decode it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantoro {

// A one-word answer needs a few bytes; the rest of a larger body is read and dropped.
inline constexpr std::size_t kAnswerCap = std::size_t{1} << 20;

// Collects a response body, keeping at most kAnswerCap bytes.
class CappedAnswer {
  public:
    void Append(std::span<const std::uint8_t> bytes);
    const std::string& Bytes() const { return bytes_; }
    bool Truncated() const { return truncated_; }

  private:
    std::string bytes_;
    bool truncated_ = false;
};

// UTF-8 to UTF-16; std::nullopt when `bytes` is not well-formed UTF-8. A sequence cut
// short at the very end is dropped when `truncated` (the cap may cut a character).
std::optional<std::u16string> DecodeUtf8(const std::string& bytes, bool truncated = false);

// Every byte as the character of the same code (ISO-8859-1).
std::u16string DecodeLatin1(const std::string& bytes);

}  // namespace vantoro
