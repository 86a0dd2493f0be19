/*
 * Routes progress lines either to a caller's function or to the platform sink, builds one line
 * from several parts, and converts UTF-16 to UTF-8.
 */
#include "registration/progress.h"

namespace vantoro {

// An empty std::function counts as no sink being given.
void ReportProgress(const ProgressFn& progress, std::string_view line) {
    if (progress) {
        progress(line);
    } else {
        SystemProgress(line);
    }
}

std::string JoinLine(std::initializer_list<std::string_view> parts) {
    // Sums the sizes first so the string allocates only once.
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string line;
    line.reserve(size);
    for (std::string_view part : parts) line.append(part);
    return line;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    // Reserves one byte per code unit, the size for ASCII; longer output grows as needed.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate followed by a low one combines into one code point. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units are consumed.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // Standard UTF-8 lengths: one byte below 0x80, two below 0x800, three below 0x10000, four
        // above that.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace vantoro
