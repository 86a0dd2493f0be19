/*
 * Implements the controller library loader with dlopen. Symbols are bound eagerly and kept local,
 * functions are looked up with dlsym, and dlclose runs when the DlLibrary is destroyed.
 */
#include <dlfcn.h>

#include "controller/library.h"

namespace vantoro {
namespace {

class DlLibrary final : public SharedLibrary {
  public:
    explicit DlLibrary(void* handle) : handle_(handle) {}
    ~DlLibrary() override { dlclose(handle_); }
    // Not copyable, so one handle is never closed twice.
    DlLibrary(const DlLibrary&) = delete;
    DlLibrary& operator=(const DlLibrary&) = delete;
    void* Symbol(const char* name) override { return dlsym(handle_, name); }

  private:
    void* handle_;
};

}  // namespace

const char* ControllerLibraryName() {
    return "libVantoroDLL.so";
}

std::unique_ptr<SharedLibrary> OpenControllerLibrary(const std::string& nameOrPath,
                                                     std::string& error) {
    // A bare file name goes through the dynamic loader's search path (LD_LIBRARY_PATH).
    void* handle = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror can return null, hence the fallback text.
        const char* text = dlerror();
        error = text != nullptr ? text : "dlopen failed";
        return nullptr;
    }
    return std::make_unique<DlLibrary>(handle);
}

}  // namespace vantoro
