/*
 * Keeps a response body up to kAnswerCap bytes and decodes it to UTF-16, strictly from UTF-8 or
 * byte for byte from Latin-1.
 */
#include "registration/answer_text.h"

#include <algorithm>

namespace vantoro {

void CappedAnswer::Append(std::span<const std::uint8_t> bytes) {
    // bytes_ never grows past kAnswerCap, so room cannot wrap; with the cap less 3 held, appending
    // 10 keeps 3 and sets truncated_, which then stays set.
    const std::size_t room = kAnswerCap - bytes_.size();
    const std::size_t take = std::min(room, bytes.size());
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), take);
    if (take < bytes.size()) {
        truncated_ = true;
    }
}

std::optional<std::u16string> DecodeUtf8(const std::string& bytes, bool truncated) {
    std::u16string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1Fu;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0Fu;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07u;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + len > n) {
            // Only the cap may cut a character short, and only at the very end.
            if (!truncated) {
                return std::nullopt;
            }
            for (std::size_t k = i + 1; k < n; ++k) {
                if ((static_cast<std::uint8_t>(bytes[k]) & 0xC0) != 0x80) {
                    return std::nullopt;
                }
            }
            break;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // min rejects the longer overlong forms, so E0 80 80 decodes to 0, below 0x800; F4 90 80
        // 80 gives 0x110000, past the top.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        // U+1F600 leaves 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::u16string DecodeLatin1(const std::string& bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Going through uint8_t keeps a byte such as 0xE9 from sign-extending, so it becomes
        // U+00E9.
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

}  // namespace vantoro
