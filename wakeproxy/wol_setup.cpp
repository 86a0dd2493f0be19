/*
 * Turns on wake on a magic packet for one interface through the given WolSystem, makes that
 * setting survive reboots, then marks the adapter in a tree of driver-entry folders under
 * `sysroot`. RunWolSetup runs its steps in a fixed order: query, enable only if off, persist
 * through NetworkManager when it manages the interface or else through a systemd .link file
 * matched on the hardware address, and last WriteDriverEntry. It stops at the first failure,
 * returning 2 when the interface cannot wake and 1 when a step is refused, and writes one line per
 * outcome to `out`.
 */
#include "wakeproxy/wol_setup.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

namespace vantoro::wol {

namespace fs = std::filesystem;

namespace {

// Six bytes as lowercase hex pairs joined by colons, e.g. {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}
// gives "00:1a:2b:3c:4d:5e"; int{} makes each byte print as a number rather than a character.
std::string MacText(const std::array<std::uint8_t, 6>& mac) {
    std::ostringstream text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        text << (i ? ":" : "") << std::hex << std::setw(2) << std::setfill('0') << int{mac[i]};
    }
    return text.str();
}

// A file that is missing or cannot be read gives no bytes, which the callers treat as a
// non-matching name or a zero capability.
std::string ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces any earlier content; the result is the stream's state after the write.
bool WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    return static_cast<bool>(file);
}

}  // namespace

std::optional<fs::path> WriteDriverEntry(const fs::path& sysroot, const std::string& iface,
                                         std::string& error) {
    const fs::path classDir = sysroot / "etc/vantoro/Class" / kNetClass;
    std::error_code ec;
    fs::create_directories(classDir, ec);
    if (ec) {
        error = "cannot create " + classDir.string() + ": " + ec.message();
        return std::nullopt;
    }
    // Sorting makes the search below take the lowest-named matching entry, so repeated runs pick
    // the same one.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    fs::path target;
    std::uint32_t capability = 0;
    for (const std::string& name : names) {
        const std::string id = ReadBytes(classDir / name / "NetCfgInstanceId");
        // Names are stored with a trailing NUL; only the text before the first NUL is compared,
        // and when there is no NUL, find gives npos and substr keeps the whole value.
        if (id.substr(0, id.find('\0')) == iface) {
            target = classDir / name;
            const std::string value = ReadBytes(target / "QzHwCapability");
            // Reads up to four bytes least significant first, e.g. 01 00 00 00 gives 0x1; a
            // shorter value fills only the low bytes.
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
        for (const std::string& name : names) {
            if (name.size() == 4 && std::all_of(name.begin(), name.end(), ::isdigit)) {
                next = std::max(next, std::stoi(name) + 1);
            }
        }
        std::ostringstream name;
        name << std::setw(4) << std::setfill('0') << next;
        target = classDir / name.str();
        fs::create_directories(target, ec);
        // MadeBy tells a purge which entries are ours to remove; discovery reads only the
        // two values.
        if (ec || !WriteBytes(target / "NetCfgInstanceId", iface + std::string(1, '\0')) ||
            !WriteBytes(target / kMadeByFile, std::string(kMadeBy) + "\n")) {
            error = "cannot write " + target.string();
            return std::nullopt;
        }
    }
    // Bits already set are kept: a capability of 0x1 becomes 0x9, written back as 09 00 00 00.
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
    // EnableMagic runs only when wake is off, so a run on an already set-up interface changes
    // nothing there.
    if (!state->magicOn && !system.EnableMagic(iface, error)) {
        out << iface << ": cannot turn on wake on a magic packet: " << error << "\n";
        return 1;
    }
    out << iface << ": wake on a magic packet is on\n";

    // Exactly one of the two ways of keeping the setting is written.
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

    // Runs only after the setting is on and persisted, so an adapter is marked only once it can
    // wake.
    const auto entry = WriteDriverEntry(sysroot, iface, error);
    if (!entry) {
        out << iface << ": " << error << "\n";
        return 1;
    }
    out << iface << ": marked wake-capable in " << entry->string() << "\n";
    return 0;
}

}  // namespace vantoro::wol
