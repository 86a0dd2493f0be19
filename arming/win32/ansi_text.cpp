#include <windows.h>

#include "arming/ansi_text.h"

namespace vantoro {

std::vector<std::uint8_t> ToAnsiBytes(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    // No flags and no default character of our own: a character the code page lacks
    // becomes the code page's default character.
    const int needed =
        WideCharToMultiByte(CP_THREAD_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(needed));
    const int written =
        WideCharToMultiByte(CP_THREAD_ACP, 0, wide, length, reinterpret_cast<char*>(out.data()),
                            needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

}  // namespace vantoro
