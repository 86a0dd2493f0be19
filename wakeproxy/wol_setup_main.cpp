// vantoro-wol-setup IFACE: run as root on the computer to be woken.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "wakeproxy/wol_setup.h"

int main(int argc, char** argv) {
    CLI::App app{
        "vantoro-wol-setup: turns on wake on a magic packet for a network interface, keeps it "
        "on across reboots, and marks the adapter wake-capable for VantoroSample"};
    std::string iface;
    app.add_option("IFACE", iface, "the wired interface that should wake the computer")->required();
    CLI11_PARSE(app, argc, argv);
    const char* sysroot = std::getenv("VANTORO_SYSROOT");
    const int status = vantoro::wol::RunWolSetup(iface, sysroot != nullptr ? sysroot : "/",
                                                 vantoro::wol::RealWolSystem(), std::cout);
    // Its steps change the interface and write under /etc: a refusal means "not as root".
    if (status != 0 && ::geteuid() != 0) {
        std::cerr << "vantoro-wol-setup: run it as root: sudo vantoro-wol-setup " << iface << "\n";
    }
    return status;
}
