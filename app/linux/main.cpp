// Start-up on Linux: locale, display check, Qt, then the application object.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/linux/application.h"
#include "app/linux/display_check.h"

int main(int argc, char** argv) {
    // The identifier's 8-bit conversion uses the locale's character set.
    std::setlocale(LC_ALL, "");

    std::error_code error;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || self.empty()) self = argc > 0 && argv[0] != nullptr ? argv[0] : "VantoroSample";
    if (!vantoro::DisplayAvailable(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                   std::getenv("QT_QPA_PLATFORM"))) {
        std::fputs(vantoro::NoDisplayText(self).c_str(), stderr);
        return 1;
    }

    // The application reads no command line: Qt sees only the program's name.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);

    vantoro::CVantoroSampleApp theApp;
    theApp.InitInstance();
    return 0;
}
