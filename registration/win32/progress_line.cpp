#include <windows.h>

#include <iostream>
#include <string>

#include "registration/progress.h"

namespace vantoro {

void SystemProgress(std::string_view line) {
    std::cout << line << '\n' << std::flush;
    // The lines are UTF-8; the debugger output takes them as UTF-16.
    const std::string text = std::string(line) + "\n";
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (wide <= 0) return;
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), wide);
    OutputDebugStringW(out.c_str());
}

}  // namespace vantoro
