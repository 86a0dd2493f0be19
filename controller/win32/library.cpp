/*
 * Loads the controller DLL on Windows and wraps the module so its exports can be looked up by
 * name; the wrapper frees the module when it is destroyed.
 */
#include <windows.h>

#include <string>

#include "controller/library.h"

namespace vantoro {
namespace {

class DllLibrary final : public SharedLibrary {
  public:
    explicit DllLibrary(HMODULE module) : module_(module) {}
    ~DllLibrary() override { FreeLibrary(module_); }
    DllLibrary(const DllLibrary&) = delete;
    DllLibrary& operator=(const DllLibrary&) = delete;
    void* Symbol(const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name));
    }

  private:
    HMODULE module_;
};

// The first call counts the text with its terminator, which resize then drops; when the count
// fails, one character is kept so the drop leaves an empty string.
std::wstring Widen(const std::string& text) {
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), needed);
    wide.resize(wide.size() - 1);
    return wide;
}

}  // namespace

const char* ControllerLibraryName() {
    return "VantoroDLL.dll";
}

std::unique_ptr<SharedLibrary> OpenControllerLibrary(const std::string& nameOrPath,
                                                     std::string& error) {
    // The application's folder and the system folder only: a VantoroDLL.dll planted in
    // the current directory must never be loaded into an elevated process.
    const std::wstring wide = Widen(nameOrPath);
    // A bare file name is searched for only in the application's folder and System32; a name
    // holding a slash or backslash is passed on with no search flags, as LoadLibraryExW takes it
    // by default.
    const DWORD flags = nameOrPath.find_first_of("\\/") == std::string::npos
                            ? LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                            : 0;
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, flags);
    if (module == nullptr) {
        error = "LoadLibraryExW failed, error " + std::to_string(GetLastError());
        return nullptr;
    }
    return std::make_unique<DllLibrary>(module);
}

}  // namespace vantoro
