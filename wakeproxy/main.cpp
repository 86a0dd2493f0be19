// vantoro-wakeproxy's command line.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "base/wake_protocol.h"
#include "wakeproxy/command_line.h"
#include "wakeproxy/key_file.h"
#include "wakeproxy/magic_packet.h"
#include "wakeproxy/wake_proxy.h"

namespace {

constexpr const char* kDefaultKeyFile = "/etc/vantoro/wakeproxy.key";
constexpr const char* kDefaultStateDir = "/var/lib/vantoro-wakeproxy";

// The folder the armings are kept in, made (0700) when missing.
bool MakeStateDir(const std::string& dir) {
    std::error_code error;
    // An existing directory is accepted as it is, and its mode is left unchanged. The error_code
    // overloads report failures instead of throwing.
    if (std::filesystem::is_directory(dir, error)) return true;
    // Fails when the path exists but is not a directory, or when any part of it cannot be made.
    if (!std::filesystem::create_directories(dir, error)) return false;
    // Only the last folder gets 0700. Parent folders made on the way keep the mode the umask gives
    // them.
    return chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantoro::proxy;
    CLI::App app{
        "vantoro-wakeproxy: keeps sleeping computers on this LAN reachable through the "
        "registration server and wakes them with a magic packet"};
    // The default listen address is every IPv4 interface, on the protocol's proxy port.
    std::string listen = "0.0.0.0:" + std::to_string(vantoro::wake::kProxyPort);
    std::string keyFile = kDefaultKeyFile;
    std::string lanInterface;
    double interval = 20.0;
    std::string wakeAddress;
    std::uint16_t wakePort = 9;
    std::string stateDir = kDefaultStateDir;
    std::string logFile;
    app.add_option("--listen", listen, "ADDRESS:PORT for the computers' arming messages")
        ->capture_default_str();
    const std::string keyFileHelp =
        "file with a \"key NAME = <64 hex digits>\" line per computer (mode 0600)";
    app.add_option("--key-file", keyFile, keyFileHelp)->capture_default_str();
    // The option is kept so that its count can later show whether the interface was given
    // explicitly.
    auto* lanOption = app.add_option(
        "--lan-interface", lanInterface,
        "interface the magic packets leave by (broadcast from its address and netmask)");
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
    app.add_option("--state-dir", stateDir, "folder the armings are kept in across restarts")
        ->capture_default_str();
    app.add_option("--log-file", logFile,
                   "write the log to this file (reopened on SIGHUP) instead of standard error");
    std::string clientName;
    auto* addClient = app.add_subcommand(
        "add-client", "add a key for one computer to the key file and print its settings line");
    addClient->add_option("NAME", clientName, "the computer's name in the key file")->required();
    // With fallthrough, options the subcommand does not know are passed up to the main app, so the
    // app's flags still work after "add-client".
    addClient->fallthrough();  // `add-client --version` too
    // Also after the command's name, where its help shows it.
    addClient->add_option("--key-file", keyFile, keyFileHelp + ", made when missing")
        ->capture_default_str();
    app.set_version_flag("--version", "vantoro-wakeproxy " VANTORO_VERSION);
    app.footer(
        "Exit status:\n  0 after SIGTERM or SIGINT, after --help or --version, and when add-client "
        "added the key; 1 when the proxy cannot listen or stops on an error; 2 for a bad command "
        "line, key file (add-client too), LAN interface or state folder.");
    // When ParseCommandLine yields a status (help, version or a bad command line), main returns it
    // at once without doing anything else.
    if (const auto status = ParseCommandLine(app, argc, argv)) {
        return *status;
    }

    std::string error;
    // The subcommand only writes a key and exits; the proxy itself is not started.
    if (*addClient) {
        const auto key = AddClientKey(keyFile, clientName, error);
        if (!key) {
            std::cerr << "vantoro-wakeproxy: " << error << "\n";
            return 2;
        }
        // The explanation goes to standard error and only the settings line goes to standard
        // output, so the output can be captured on its own.
        std::cerr << "added \"" << clientName << "\" to " << keyFile
                  << "; restart vantoro-wakeproxy, and put this line in that computer's "
                     "wakeproxy.conf:\n";
        std::cout << "key = " << ToHex(*key) << "\n";
        return 0;
    }

    DaemonOptions options;
    const auto endpoint = ParseEndpoint(listen, true);
    if (!endpoint) {
        std::cerr << "vantoro-wakeproxy: --listen must be ADDRESS:PORT (IPv4)\n";
        return 2;
    }
    options.listen = *endpoint;
    if (!wakeAddress.empty()) {
        // ":9" is appended only so that ParseEndpoint accepts a bare address. Only the address
        // part of the result is kept.
        const auto address = ParseEndpoint(wakeAddress + ":9");
        if (!address) {
            std::cerr << "vantoro-wakeproxy: --wake-address must be an IPv4 address\n";
            return 2;
        }
        options.wakeAddress = address->address;
    }
    const auto keys = ReadKeyFile(keyFile, error);
    if (!keys) {
        std::cerr << "vantoro-wakeproxy: " << error << "\n";
        return 2;
    }
    options.keys = *keys;
    // Without a LAN interface the packet would leave by the default route, off the LAN.
    if (lanOption->count() != 0 || wakeAddress.empty()) {
        if (const auto problem = LanInterfaceProblem(lanInterface)) {
            std::cerr << "vantoro-wakeproxy: --lan-interface: " << *problem
                      << "; name the interface of the computers' LAN (for the service: "
                         "VANTORO_LAN_INTERFACE in /etc/default/vantoro-wakeproxy)\n";
            return 2;
        }
    }
    // An empty state folder is not created, and the proxy then neither loads nor saves armings.
    if (!stateDir.empty() && !MakeStateDir(stateDir)) {
        std::cerr << "vantoro-wakeproxy: cannot make the state folder " << stateDir << "\n";
        return 2;
    }
    options.stateDir = stateDir;
    options.logFile = logFile;
    options.lanInterface = lanInterface;
    options.keepAliveInterval =
        std::chrono::milliseconds(static_cast<long long>(interval * 1000.0 + 0.5));
    // Converts the keep-alive interval from seconds to whole milliseconds, rounding to the
    // nearest: the default 20.0 gives 20000 ms, and the smallest allowed, 0.05, gives 50.5 and
    // then 50 ms.
    options.wakePort = wakePort;
    options.maxArmings = maxArmings;
    // RunWakeProxy's result is the exit status: 0 after a signal, 1 when the proxy fails to start
    // or stops on an error.
    return RunWakeProxy(options, std::cerr);
}
