// vantoro-wol-setup IFACE: run as root on the computer to be woken.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include "wakeproxy/command_line.h"
#include "wakeproxy/wol_setup.h"

// Parses IFACE, runs the setup against the real system and returns RunWolSetup's status as the
// exit status.
int main(int argc, char** argv) {
    CLI::App app{
        "vantoro-wol-setup: turns on wake on a magic packet for a network interface, keeps it "
        "on across reboots, and marks the adapter wake-capable for VantoroSample"};
    std::string iface;
    app.add_option("IFACE", iface, "the wired interface that should wake the computer")->required();
    app.set_version_flag("--version", "vantoro-wol-setup " VANTORO_VERSION);
    // help2man makes each "Heading:" line a section of the man page.
    app.footer(
        std::string(
            "What it writes:\n  the adapter's wake setting (ethtool's wol g); to keep it across "
            "reboots, the NetworkManager connection's 802-3-ethernet.wake-on-lan = magic "
            "when NetworkManager manages the interface, else "
            "/etc/systemd/network/50-vantoro-wol-IFACE.link; and the driver entry that "
            "marks the adapter wake-capable, /etc/vantoro/Class/") +
        vantoro::wol::kNetClass +
        "/NNNN/ (NetCfgInstanceId: the interface's name; QzHwCapability: bit 0x8 set), the "
        "entry already naming IFACE or a new one. Purging the vantoro-wakeproxy package "
        "removes the .link file and the entries it made.\n\n"
        "Exit status:\n  0 when all is done, and after --help or --version; 1 when the "
        "system refused a step (not run as root, a file it cannot write); 2 for a bad "
        "command line, or an interface that cannot wake on a magic packet.");
    // A status here ends the process before any setup, with the codes the footer gives for --help,
    // --version and a bad command line.
    if (const auto status = vantoro::proxy::ParseCommandLine(app, argc, argv)) {
        return *status;
    }
    // When set, every file the setup writes goes under this folder instead of the real root; unset
    // means "/".
    const char* sysroot = std::getenv("VANTORO_SYSROOT");
    const int status = vantoro::wol::RunWolSetup(iface, sysroot != nullptr ? sysroot : "/",
                                                 vantoro::wol::RealWolSystem(), std::cout);
    // Its steps change the interface and write under /etc: a refusal means "not as root".
    if (status != 0 && ::geteuid() != 0) {
        // Printed to the error stream for any nonzero status, including 2, whenever the effective
        // user is not root, and comes in addition to the step's own message.
        std::cerr << "vantoro-wol-setup: run it as root: sudo vantoro-wol-setup " << iface << "\n";
    }
    return status;
}
