/*
 * Converts UTF-16 text to the locale's character set one character at a time through iconv, so a
 * character the set cannot hold costs only a single '?' and not the whole string. A surrogate pair
 * is handed over as one character, and a lone surrogate always becomes '?'. When no descriptor can
 * be opened for the locale's set, units below 0x80 pass through as bytes and everything else
 * becomes '?'.
 */
#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>

#include "arming/ansi_text.h"

namespace vantoro {
namespace {

static_assert(std::endian::native == std::endian::little, "UTF-16LE is assumed below");

// Owns one iconv conversion descriptor.
class Converter {
  public:
    explicit Converter(const char* to) : cd_(iconv_open(to, "UTF-16LE")) {}
    ~Converter() {
        if (Valid()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts one character (one or two UTF-16 units); false when the target set
    // cannot hold it.
    bool Convert(const char16_t* units, std::size_t count, std::vector<std::uint8_t>& out) {
        // Output that would not fit in these 16 bytes makes iconv fail, and the character then
        // becomes '?'.
        char buffer[16];
        char* in = const_cast<char*>(reinterpret_cast<const char*>(units));
        std::size_t inLeft = count * sizeof(char16_t);
        char* to = buffer;
        std::size_t toLeft = sizeof buffer;
        // Resetting first keeps a shift state left by an earlier failed character from carrying
        // over; the second call, with no input, flushes any closing shift sequence into the
        // buffer.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1) ||
            iconv(cd_, nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1)) {
            return false;
        }
        out.insert(out.end(), buffer, to);
        return true;
    }

  private:
    iconv_t cd_;
};

bool IsHigh(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::vector<std::uint8_t> ToAnsiBytes(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    Converter converter(nl_langinfo(CODESET));
    for (std::size_t i = 0; i < text.size();) {
        std::size_t units = 1;
        // A high unit followed by a low one is one character: U+1F600 arrives as D83D DE00 and
        // goes to iconv as four input bytes.
        if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
            units = 2;
        }
        const bool lone = units == 1 && (IsHigh(text[i]) || IsLow(text[i]));
        if (lone || !converter.Valid() || !converter.Convert(text.data() + i, units, out)) {
            // The character set cannot hold this character.
            if (text[i] < 0x80 && !converter.Valid()) {
                out.push_back(static_cast<std::uint8_t>(text[i]));
            } else {
                out.push_back('?');
            }
        }
        i += units;
    }
    return out;
}

}  // namespace vantoro
