// vantoro-wol-setup: makes a computer's network adapter wake on a magic packet, keeps
// that setting across reboots, and writes the driver entry that marks the adapter as
// wake-capable, so the tool's adapter discovery selects it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vantoro::wol {

// The registry's class of network adapters, whose driver entries discovery walks.
inline constexpr const char* kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::uint32_t kWakeCapabilityBit = 0x8;
// The file in each driver entry the command made, and its line: the package's purge removes
// those entries and leaves the vendor's.
inline constexpr const char* kMadeByFile = "MadeBy";
inline constexpr const char* kMadeBy = "vantoro-wol-setup";

struct WolState {
    bool supportsMagic = false;
    bool magicOn = false;
};

// What the command needs from the system; tests supply a fake.
class WolSystem {
  public:
    virtual ~WolSystem() = default;
    // nullopt when the interface cannot tell (no such interface, no driver support).
    virtual std::optional<WolState> Query(const std::string& iface, std::string& error) = 0;
    virtual bool EnableMagic(const std::string& iface, std::string& error) = 0;
    virtual std::optional<std::array<std::uint8_t, 6>> HardwareAddress(
        const std::string& iface) = 0;
    // The NetworkManager connection active on the interface; nullopt when NM does not manage it.
    virtual std::optional<std::string> NetworkManagerConnection(const std::string& iface) = 0;
    virtual bool SetNetworkManagerWol(const std::string& connection, std::string& error) = 0;
};

WolSystem& RealWolSystem();

// The whole command. `sysroot` is put in front of every file path it writes.
// 0 done; 1 the system refused a step; 2 the interface cannot wake on a magic packet.
int RunWolSetup(const std::string& iface, const std::filesystem::path& sysroot, WolSystem& system,
                std::ostream& out);

// Marks `iface` wake-capable in the driver entries: the entry already naming it, or a
// new one after the last. The path of the entry written; nullopt when it cannot.
std::optional<std::filesystem::path> WriteDriverEntry(const std::filesystem::path& sysroot,
                                                      const std::string& iface, std::string& error);

}  // namespace vantoro::wol
