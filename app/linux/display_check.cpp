#include "app/linux/display_check.h"

#include <filesystem>

namespace vantoro {
namespace {

bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

bool DisplayAvailable(const char* display, const char* waylandDisplay, const char* qpaPlatform) {
    return Set(display) || Set(waylandDisplay) || Set(qpaPlatform);
}

std::string NoDisplayText(const std::string& executable) {
    std::string folder = std::filesystem::path(executable).parent_path().string();
    if (folder.empty()) folder = ".";
    return "VantoroSample needs a graphical display, and none is set (DISPLAY, WAYLAND_DISPLAY "
           "and QT_QPA_PLATFORM are all empty).\n"
           "Run it in a virtual display, with the wake controller library's folder on the "
           "loader's path:\n"
           "  xvfb-run -a env LD_LIBRARY_PATH=" +
           folder + " " + executable + "\n";
}

}  // namespace vantoro
