/*
 * Sets an Ethernet interface to wake on a magic packet and makes that setting stick. RunWolSetup
 * checks and turns on the adapter's magic-packet wake through a WolSystem. It then keeps it across
 * restarts in the interface's NetworkManager connection or, without one, in a systemd .link file
 * matched on its hardware address. Last, it marks the interface wake-capable in a per-adapter
 * folder under the sysroot. RealSystem does the work with the SIOCETHTOOL ioctl, sysfs and nmcli,
 * and any other WolSystem can be passed in its place.
 */
#include "controller/proxy/wol_setup.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

namespace vantoro::wol {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on destruction; a negative value, as a failed call returns, is
// left alone.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Runs a program (found on PATH) and gives its standard output; nullopt when it could
// not run or exited non-zero.
std::optional<std::string> RunProgram(std::vector<std::string> args) {
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of the program; dup2 makes a copy on descriptor 1 without that
    // flag, so only standard output survives the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    Fd readEnd(pipeFds[0]);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; 127 makes the parent return nullopt, and _exit skips the
        // copied parent's atexit handlers and stdio buffers.
        _exit(127);
    }
    // The parent drops its write end so that read sees end of file once the child exits; otherwise
    // the loop would never end.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(readEnd.get(), buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

bool EthtoolWol(const std::string& iface, ethtool_wolinfo& info, std::string& error) {
    const Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    // Rejecting names that fill ifr_name leaves room for the terminator, which the zeroed request
    // and the size-less-one copy supply.
    if (iface.size() >= sizeof(request.ifr_name)) {
        error = "interface name too long";
        return false;
    }
    std::strncpy(request.ifr_name, iface.c_str(), sizeof(request.ifr_name) - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (socket.get() < 0 || ioctl(socket.get(), SIOCETHTOOL, &request) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

class RealSystem final : public WolSystem {
  public:
    std::optional<WolState> Query(const std::string& iface, std::string& error) override {
        ethtool_wolinfo info{};
        info.cmd = ETHTOOL_GWOL;
        if (!EthtoolWol(iface, info, error)) return std::nullopt;
        return WolState{(info.supported & WAKE_MAGIC) != 0, (info.wolopts & WAKE_MAGIC) != 0};
    }
    bool EnableMagic(const std::string& iface, std::string& error) override {
        ethtool_wolinfo info{};
        info.cmd = ETHTOOL_GWOL;
        // Reads the current options first so that turning on WAKE_MAGIC keeps whatever other wake
        // modes are already set.
        if (!EthtoolWol(iface, info, error)) return false;
        info.cmd = ETHTOOL_SWOL;
        info.wolopts |= WAKE_MAGIC;
        return EthtoolWol(iface, info, error);
    }
    std::optional<std::array<std::uint8_t, 6>> HardwareAddress(const std::string& iface) override {
        std::ifstream file("/sys/class/net/" + iface + "/address");
        std::string text;
        std::array<std::uint8_t, 6> mac{};
        unsigned v[6];
        if (!std::getline(file, text) || std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0],
                                                     &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
        return mac;
    }
    std::optional<std::string> NetworkManagerConnection(const std::string& iface) override {
        const auto out = RunProgram({"nmcli", "-g", "GENERAL.CONNECTION", "device", "show", iface});
        if (!out) return std::nullopt;
        std::string name = out->substr(0, out->find('\n'));
        // An empty first line and "--" both mean the device has no connection.
        if (name.empty() || name == "--") return std::nullopt;
        return name;
    }
    bool SetNetworkManagerWol(const std::string& connection, std::string& error) override {
        if (!RunProgram({"nmcli", "connection", "modify", connection, "802-3-ethernet.wake-on-lan",
                         "magic"})) {
            error = "nmcli could not change the connection \"" + connection + "\"";
            return false;
        }
        return true;
    }
};

// Lowercase two-digit hex joined by colons: {0x0a, 0x1b, ...} gives "0a:1b:...".
std::string MacText(const std::array<std::uint8_t, 6>& mac) {
    std::ostringstream text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        text << (i ? ":" : "") << std::hex << std::setw(2) << std::setfill('0') << int{mac[i]};
    }
    return text.str();
}

// A file that cannot be opened reads as an empty string, so a missing NetCfgInstanceId matches no
// interface.
std::string ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    return static_cast<bool>(file);
}

}  // namespace

WolSystem& RealWolSystem() {
    static RealSystem system;
    return system;
}

// Finds the numbered subfolder of the class folder whose NetCfgInstanceId names iface, or makes
// the next one, and ORs kWakeCapabilityBit into its QzHwCapability, a 32-bit value stored as four
// little-endian bytes. Bits already stored in a found entry are kept.
std::optional<fs::path> WriteDriverEntry(const fs::path& sysroot, const std::string& iface,
                                         std::string& error) {
    const fs::path classDir = sysroot / "etc/vantoro/Class" / kNetClass;
    std::error_code ec;
    fs::create_directories(classDir, ec);
    if (ec) {
        error = "cannot create " + classDir.string() + ": " + ec.message();
        return std::nullopt;
    }
    std::vector<std::string> names;
    // When the folder cannot be listed, the iterator is empty, so no entry matches and a new one
    // is made.
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    // Sorting makes the lowest-named entry win when more than one names the interface.
    std::sort(names.begin(), names.end());
    fs::path target;
    std::uint32_t capability = 0;
    for (const std::string& name : names) {
        const std::string id = ReadBytes(classDir / name / "NetCfgInstanceId");
        // The stored id ends in a NUL; only the text before the first one is compared.
        if (id.substr(0, id.find('\0')) == iface) {
            target = classDir / name;
            const std::string value = ReadBytes(target / "QzHwCapability");
            // Little-endian: stored bytes 01 02 give 0x0201; a shorter file supplies only its own
            // bytes, a longer one only its first four.
            for (std::size_t i = 0; i < value.size() && i < 4; ++i) {
                capability |= static_cast<std::uint32_t>(static_cast<unsigned char>(value[i]))
                              << (8 * i);
            }
            break;
        }
    }
    if (target.empty()) {
        // Entries are four-digit numbers, as the registry names them; the next after the last.
        int next = 0;
        // Names that are not exactly four digits are skipped; entries 0000 and 0003 give 0004, and
        // none gives 0000.
        for (const std::string& name : names) {
            if (name.size() == 4 && std::all_of(name.begin(), name.end(), ::isdigit)) {
                next = std::max(next, std::stoi(name) + 1);
            }
        }
        std::ostringstream name;
        name << std::setw(4) << std::setfill('0') << next;
        target = classDir / name.str();
        fs::create_directories(target, ec);
        // The new entry records the interface with a trailing NUL, the form the search above
        // strips.
        if (ec || !WriteBytes(target / "NetCfgInstanceId", iface + std::string(1, '\0'))) {
            error = "cannot write " + target.string();
            return std::nullopt;
        }
    }
    capability |= kWakeCapabilityBit;
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((capability >> (8 * i)) & 0xFF);
    if (!WriteBytes(target / "QzHwCapability", bytes)) {
        error = "cannot write " + (target / "QzHwCapability").string();
        return std::nullopt;
    }
    return target;
}

// Returns 2 when the adapter cannot be read or cannot wake on a magic packet at all, 1 when a step
// that should work fails, and 0 when every step is done. Each step runs only after the one before
// has succeeded, and each outcome goes to out as a line starting with the interface name.
int RunWolSetup(const std::string& iface, const fs::path& sysroot, WolSystem& system,
                std::ostream& out) {
    std::string error;
    const auto state = system.Query(iface, error);
    if (!state) {
        out << iface << ": cannot read its Wake-on-LAN settings (" << error
            << "); it cannot be set up to wake on a magic packet\n";
        return 2;
    }
    if (!state->supportsMagic) {
        out << iface << ": the adapter does not support wake on a magic packet\n";
        return 2;
    }
    // EnableMagic is called only when the setting is off, so a setting already on is left as it
    // is.
    if (!state->magicOn && !system.EnableMagic(iface, error)) {
        out << iface << ": cannot turn on wake on a magic packet: " << error << "\n";
        return 1;
    }
    out << iface << ": wake on a magic packet is on\n";

    // When NetworkManager has a connection for the interface, the setting goes into it; otherwise
    // a .link file matched on the hardware address keeps it.
    if (const auto connection = system.NetworkManagerConnection(iface)) {
        if (!system.SetNetworkManagerWol(*connection, error)) {
            out << iface << ": " << error << "\n";
            return 1;
        }
        out << iface << ": NetworkManager connection \"" << *connection
            << "\" keeps it on (802-3-ethernet.wake-on-lan magic)\n";
    } else {
        const auto mac = system.HardwareAddress(iface);
        if (!mac) {
            out << iface << ": cannot read its hardware address\n";
            return 1;
        }
        const fs::path link =
            sysroot / "etc/systemd/network" / ("50-vantoro-wol-" + iface + ".link");
        std::error_code ec;
        fs::create_directories(link.parent_path(), ec);
        // A matching .link file replaces the default one, so it keeps the default naming.
        if (ec || !WriteBytes(link,
                              "# Written by vantoro-wol-setup: wake on a magic packet.\n"
                              "[Match]\nMACAddress=" +
                                  MacText(*mac) +
                                  "\n\n[Link]\nNamePolicy=keep kernel database onboard slot path\n"
                                  "AlternativeNamesPolicy=database onboard slot path\n"
                                  "MACAddressPolicy=persistent\nWakeOnLan=magic\n")) {
            out << iface << ": cannot write " << link.string() << "\n";
            return 1;
        }
        out << iface << ": " << link.string() << " keeps it on\n";
    }

    // Runs after either way of keeping the setting; a failure here still leaves the wake setting
    // on and kept.
    const auto entry = WriteDriverEntry(sysroot, iface, error);
    if (!entry) {
        out << iface << ": " << error << "\n";
        return 1;
    }
    out << iface << ": marked wake-capable in " << entry->string() << "\n";
    return 0;
}

}  // namespace vantoro::wol
