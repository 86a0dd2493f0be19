// Every platform supplies a run-time loader for the controller library: open by file
// name, resolve a function by name, close when the handle goes.
#pragma once

#include <memory>
#include <string>

namespace vantoro {

class SharedLibrary {
  public:
    virtual ~SharedLibrary() = default;
    virtual void* Symbol(const char* name) = 0;
};

// The library's file name on this platform (libVantoroDLL.so, VantoroDLL.dll).
const char* ControllerLibraryName();

// Opens the library by file name with the platform's search rules, or from a path.
// nullptr and `error` filled when it cannot be opened.
std::unique_ptr<SharedLibrary> OpenControllerLibrary(const std::string& nameOrPath,
                                                     std::string& error);

}  // namespace vantoro
