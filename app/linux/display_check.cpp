#include "app/linux/display_check.h"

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
    // The loader's path is left as it is: the folder beside the program may hold the
    // substitute, which must never be picked up in place of the vendor's library.
    return "VantoroSample needs a graphical display, and none is set (DISPLAY, WAYLAND_DISPLAY "
           "and QT_QPA_PLATFORM are all empty).\n"
           "Run it in a virtual display:\n"
           "  xvfb-run -a " +
           executable + "\n";
}

}  // namespace vantoro
