#include <iostream>

#include "registration/progress.h"

namespace vantoro {

void SystemProgress(std::string_view line) {
    // Flushed per line: a run may end in a power-off, and a pipe would otherwise hold it.
    std::cout << line << '\n' << std::flush;
}

}  // namespace vantoro
