// The system side of vantoro-wol-setup on Linux: ethtool's ioctl for the adapter's
// wake settings, sysfs for its hardware address, nmcli for NetworkManager.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/linux/unique_fd.h"
#include "wakeproxy/wol_setup.h"

namespace vantoro::wol {

namespace {

// Runs a program (found on PATH) and gives its standard output; nullopt when it could
// not run or exited non-zero.
std::optional<std::string> RunProgram(std::vector<std::string> args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    const UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        // dup2's copy on descriptor 1 does not carry O_CLOEXEC, so the child's standard output
        // survives execvp while both pipe ends close at exec.
        dup2(writeEnd.get(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp failed; the exit status 127 makes the parent return nullopt.
        _exit(127);
    }
    // Only the child may hold the write end, so the read below ends when the child does.
    writeEnd.Reset();
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // Ends at end of file, once the child has exited or closed its output, and also on a read
    // error.
    while ((got = read(readEnd.get(), buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, or one exiting non-zero, gives nullopt even if it wrote output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

bool EthtoolWol(const std::string& iface, ethtool_wolinfo& info, std::string& error) {
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    // ifr_name holds IFNAMSIZ bytes with a terminator, so names of up to 15 characters fit; the
    // zeroed request plus strncpy's size - 1 keep it terminated.
    if (iface.size() >= sizeof(request.ifr_name)) {
        error = "interface name too long";
        return false;
    }
    std::strncpy(request.ifr_name, iface.c_str(), sizeof(request.ifr_name) - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    // Any IPv4 datagram socket serves as the handle for SIOCETHTOOL; `info.cmd` chooses between
    // reading and writing the settings, and `info` is filled in on a read.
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
        // Reading first and OR-ing in WAKE_MAGIC keeps any other wake options the adapter already
        // had.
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
        // Each of the six colon-separated fields is read as hex; a missing file or fewer than six
        // fields gives nullopt.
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
        // With -g nmcli prints the bare field value; "--" or an empty first line are taken as no
        // connection.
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

}  // namespace

WolSystem& RealWolSystem() {
    // One instance for the whole process, built on the first call.
    static RealSystem system;
    return system;
}

}  // namespace vantoro::wol
