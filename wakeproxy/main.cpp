// vantoro-wakeproxy's command line.
#include <CLI/CLI.hpp>
#include <iostream>

#include "base/wake_protocol.h"
#include "wakeproxy/key_file.h"
#include "wakeproxy/wake_proxy.h"

int main(int argc, char** argv) {
    using namespace vantoro::proxy;
    CLI::App app{
        "vantoro-wakeproxy: keeps sleeping computers on this LAN reachable through the "
        "registration server and wakes them with a magic packet"};
    std::string listen = "0.0.0.0:" + std::to_string(vantoro::wake::kProxyPort);
    std::string keyFile;
    std::string lanInterface;
    double interval = 20.0;
    std::string wakeAddress;
    std::uint16_t wakePort = 9;
    app.add_option("--listen", listen, "ADDRESS:PORT for the computers' arming messages")
        ->capture_default_str();
    app.add_option("--key-file", keyFile, "file with the shared \"key = <64 hex digits>\" line")
        ->required();
    app.add_option("--lan-interface", lanInterface,
                   "interface the magic packets leave by (its broadcast address)");
    app.add_option("--keepalive-interval", interval, "seconds between keep-alives")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 3600.0));
    app.add_option("--wake-address", wakeAddress,
                   "send magic packets to this IPv4 address instead of the LAN broadcast");
    app.add_option("--wake-port", wakePort, "UDP port of the magic packets")->capture_default_str();
    std::size_t maxArmings = 256;
    app.add_option("--max-armings", maxArmings, "computers armed at once, at most")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{65536}));
    app.set_version_flag("--version", "vantoro-wakeproxy " VANTORO_VERSION);
    CLI11_PARSE(app, argc, argv);

    DaemonOptions options;
    const auto endpoint = ParseEndpoint(listen, true);
    if (!endpoint) {
        std::cerr << "vantoro-wakeproxy: --listen must be ADDRESS:PORT (IPv4)\n";
        return 2;
    }
    options.listen = *endpoint;
    if (!wakeAddress.empty()) {
        const auto address = ParseEndpoint(wakeAddress + ":9");
        if (!address) {
            std::cerr << "vantoro-wakeproxy: --wake-address must be an IPv4 address\n";
            return 2;
        }
        options.wakeAddress = address->address;
    }
    std::string error;
    const auto key = ReadKeyFile(keyFile, error);
    if (!key) {
        std::cerr << "vantoro-wakeproxy: " << error << "\n";
        return 2;
    }
    options.key = *key;
    options.lanInterface = lanInterface;
    options.keepAliveInterval =
        std::chrono::milliseconds(static_cast<long long>(interval * 1000.0 + 0.5));
    options.wakePort = wakePort;
    options.maxArmings = maxArmings;
    return RunWakeProxy(options, std::cerr);
}
