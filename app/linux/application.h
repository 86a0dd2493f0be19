// The application object: runs the main dialog modally, and the process ends with it.
#pragma once

namespace vantoro {

class CVantoroSampleApp {
  public:
    CVantoroSampleApp() = default;

    // Loads the controller, runs the main dialog until it ends; false on every path, so
    // start-up goes straight to exit processing. Needs a QApplication.
    bool InitInstance();
};

}  // namespace vantoro
