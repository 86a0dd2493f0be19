// Qt aborts when it finds no display; start-up says how to run in a virtual one instead.
#pragma once

#include <string>

namespace vantoro {

// True when Qt has somewhere to show the dialog: an X display, a Wayland display, or an
// explicitly chosen platform plugin (QT_QPA_PLATFORM), which is then Qt's to judge.
// Null or empty values count as unset.
bool DisplayAvailable(const char* display, const char* waylandDisplay, const char* qpaPlatform);

// The text start-up prints when there is no display; `executable` is its own path.
std::string NoDisplayText(const std::string& executable);

}  // namespace vantoro
