/*
 * Blocks the calling thread for the given number of milliseconds.
 */
#include <chrono>
#include <thread>

#include "registration/registration.h"

namespace vantoro {

void SystemSleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace vantoro
