// DHCP records on Linux: NetworkManager's leases over the system D-Bus first, then the
// leases ISC dhclient keeps in its lease files.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "adapter/linux/held_bus.h"
#include "adapter/linux/leases.h"
#include "adapter/linux/sysroot.h"
#include "adapter/sources.h"
#include "base/linux/system_bus.h"

namespace vantoro {
namespace {

// Bus name that every NetworkManager query below is sent to; kDeviceInterface is the interface
// that carries a device's HwAddress and Dhcp4Config.
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
// Deleter for the malloc'd text that sd_bus_get_property_string hands to its caller.
struct StrFree {
    void operator()(char* text) const { std::free(text); }
};
// Deleter for a NULL-terminated array of malloc'd strings, as sd_bus_message_read_strv returns:
// each string first, then the array; a null list reaches only free(nullptr).
struct StrvFree {
    void operator()(char** list) const {
        for (char** item = list; item != nullptr && *item != nullptr; ++item) {
            std::free(*item);
        }
        std::free(list);
    }
};
// An expiry beyond the 32-bit range cannot be told, as time() then gives -1.
std::int32_t ClampSeconds(std::int64_t seconds) {
    // A value of 2^31 or more, or below -2^31, becomes -1, which GetDhcpLeaseRemaining treats like
    // any negative expiry and answers 0.
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max()) {
        return -1;
    }
    return static_cast<std::int32_t>(seconds);
}

// Any failed call, from a missing object to an absent property, comes back as nullopt; the error
// held in BusError is not looked at.
std::optional<std::string> StringProperty(sd_bus* bus, const char* path, const char* interface,
                                          const char* name) {
    BusError error;
    char* raw = nullptr;
    if (sd_bus_get_property_string(bus, kNetworkManager, path, interface, name, error.get(), &raw) <
        0) {
        return std::nullopt;
    }
    // The returned text belongs to the caller; holding it here frees it once the copy is made.
    const std::unique_ptr<char, StrFree> text(raw);
    return std::string(text.get());
}

// Reads a property of D-Bus type "o"; the path text is copied out into the returned string while
// reply still holds the message.
std::optional<std::string> ObjectPathProperty(sd_bus* bus, const char* path, const char* interface,
                                              const char* name) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kNetworkManager, path, interface, name, error.get(), &raw, "o") <
        0) {
        return std::nullopt;
    }
    const Message reply(raw);
    const char* value = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &value) < 0 || value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// NetworkManager gives option values as text; a number is taken as well.
std::optional<std::int64_t> ReadExpiryVariant(sd_bus_message* reply) {
    char type = 0;
    const char* contents = nullptr;
    // The value must be a variant; its inner signature decides which of the reads below applies.
    if (sd_bus_message_peek_type(reply, &type, &contents) < 0 || type != 'v' ||
        contents == nullptr) {
        return std::nullopt;
    }
    const std::string signature = contents;
    std::optional<std::int64_t> value;
    if (sd_bus_message_enter_container(reply, 'v', contents) < 0) {
        return std::nullopt;
    }
    if (signature == "s") {
        const char* text = nullptr;
        if (sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) {
            char* end = nullptr;
            errno = 0;
            // errno is cleared first so that an overflow (ERANGE) can be told apart; the whole
            // text must parse as a base-10 number: "3600" gives 3600, while "36s" or "" give
            // nothing.
            const long long parsed = std::strtoll(text, &end, 10);
            if (errno == 0 && end != text && *end == '\0') {
                value = parsed;
            }
        }
    } else if (signature == "t") {
        std::uint64_t number = 0;
        if (sd_bus_message_read(reply, "t", &number) >= 0 &&
            number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(number);
        }
    } else if (signature == "x") {
        std::int64_t number = 0;
        if (sd_bus_message_read(reply, "x", &number) >= 0) {
            value = number;
        }
    } else if (signature == "u") {
        std::uint32_t number = 0;
        if (sd_bus_message_read(reply, "u", &number) >= 0) {
            value = number;
        }
    } else if (signature == "i") {
        std::int32_t number = 0;
        if (sd_bus_message_read(reply, "i", &number) >= 0) {
            value = number;
        }
    } else {
        // Any other type is stepped over, so the exit below leaves the reader after the variant
        // and the value stays empty.
        sd_bus_message_skip(reply, contents);
    }
    sd_bus_message_exit_container(reply);
    return value;
}

// Walks the a{sv} Options dictionary of the DHCP4Config object and returns the value under
// "expiry", or nullopt when the key is missing or unreadable, or the property cannot be read. A
// malformed entry ends the walk early with whatever was found so far.
std::optional<std::int64_t> LeaseExpiry(sd_bus* bus, const std::string& configPath) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kNetworkManager, configPath.c_str(),
                            "org.freedesktop.NetworkManager.DHCP4Config", "Options", error.get(),
                            &raw, "a{sv}") < 0) {
        return std::nullopt;
    }
    const Message reply(raw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "{sv}") < 0) {
        return std::nullopt;
    }
    std::optional<std::int64_t> expiry;
    while (sd_bus_message_enter_container(reply.get(), 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply.get(), "s", &key) < 0 || key == nullptr) {
            return expiry;
        }
        // ReadExpiryVariant enters and leaves the variant itself; if the key occurs twice, the
        // later value wins, even an unreadable one.
        if (std::strcmp(key, "expiry") == 0) {
            expiry = ReadExpiryVariant(reply.get());
        } else if (sd_bus_message_skip(reply.get(), "v") < 0) {
            return expiry;
        }
        if (sd_bus_message_exit_container(reply.get()) < 0) {
            return expiry;
        }
    }
    return expiry;
}

// The device list, or null when NetworkManager does not answer.
Message DevicePaths(sd_bus* bus) {
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_get_property(bus, kNetworkManager, "/org/freedesktop/NetworkManager",
                            kNetworkManager, "Devices", error.get(), &rawReply, "ao") < 0) {
        return nullptr;
    }
    return Message(rawReply);
}

// One record per device NetworkManager knows; DHCP counts as on only when it told an expiry,
// so a device it knows nothing of leaves the question to the lease files.
void AddNetworkManagerRecords(sd_bus* bus, Message reply, std::vector<DhcpRecord>& records) {
    // The device paths are read as a string array; a reply that is not one adds nothing.
    char** rawPaths = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &rawPaths) < 0) {
        return;
    }
    const std::unique_ptr<char*, StrvFree> paths(rawPaths);
    for (char** path = paths.get(); path != nullptr && *path != nullptr; ++path) {
        // The generic Device interface is asked first, then the wired one; a device whose address
        // is missing or does not parse yields no record.
        auto hardware = StringProperty(bus, *path, kDeviceInterface, "HwAddress");
        if (!hardware) {
            hardware = StringProperty(bus, *path, "org.freedesktop.NetworkManager.Device.Wired",
                                      "HwAddress");
        }
        const auto address = hardware ? ParseMacAddress(*hardware) : std::nullopt;
        if (!address) {
            continue;
        }
        DhcpRecord record;
        record.hardwareAddress = *address;
        const auto config = ObjectPathProperty(bus, *path, kDeviceInterface, "Dhcp4Config");
        // A path of "/" is taken as no DHCP config, and the record then keeps DHCP off.
        if (config && *config != "/") {
            if (const auto expiry = LeaseExpiry(bus, *config)) {
                record.dhcpEnabled = true;
                record.leaseExpires = ClampSeconds(*expiry);
            }
        }
        // Records with DHCP off are still added; GetDhcpLeaseRemaining looks only at enabled ones,
        // so these do not hide a lease-file record for the same address.
        records.push_back(record);
    }
}

// Matches by name alone: a name longer than ".leases" that starts with prefix and ends in
// ".leases"; an empty prefix takes every such file. The list is sorted so that the files, whose
// later leases override earlier ones for the same address, come in a fixed order.
std::vector<std::string> LeaseFiles(const std::string& directory, std::string_view prefix) {
    std::vector<std::string> files;
    DIR* raw = ::opendir(directory.c_str());
    if (raw == nullptr) {
        return files;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string_view name = item->d_name;
        constexpr std::string_view suffix = ".leases";
        if (name.size() > suffix.size() && name.substr(0, prefix.size()) == prefix &&
            name.substr(name.size() - suffix.size()) == suffix) {
            files.push_back(directory + "/" + std::string(name));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The interface's hardware address, from the fixture tree when it has one, else the system's.
std::optional<MacAddress> InterfaceMacAddress(const std::string& name) {
    // A name holding a slash, or "." or "..", would reach outside its own directory under
    // /sys/class/net, so it is refused along with an empty one.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::nullopt;
    }
    const std::string relative = "/sys/class/net/" + name + "/address";
    auto text = ReadSmallFile(SystemPath(relative), 128);
    if (!text) {
        text = ReadSmallFile(relative, 128);
    }
    if (!text) {
        return std::nullopt;
    }
    // Trailing newlines and spaces are dropped so the file's line ending does not reach
    // ParseMacAddress.
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) {
        text->pop_back();
    }
    return ParseMacAddress(*text);
}

// dhclient appends each new lease, so the last one for an address is the current one.
void AddDhclientRecords(std::vector<DhcpRecord>& records) {
    // Passed to ReadSmallFile as the size limit for one lease file; a file it cannot read is
    // skipped.
    constexpr std::size_t kMaxLeaseFile = 4 * 1024 * 1024;
    std::vector<std::string> files = LeaseFiles(SystemPath("/var/lib/dhcp"), "dhclient");
    // Files under /var/lib/dhcp must start with "dhclient", while every .leases file under
    // /var/lib/dhclient counts; these come after the first directory's, so they override it for a
    // shared address.
    for (std::string& file : LeaseFiles(SystemPath("/var/lib/dhclient"), "")) {
        files.push_back(std::move(file));
    }
    std::vector<DhcpRecord> found;
    for (const std::string& file : files) {
        const auto text = ReadSmallFile(file, kMaxLeaseFile);
        if (!text) {
            continue;
        }
        for (const DhclientLease& lease : ParseDhclientLeases(*text)) {
            // A lease without a hardware address falls back to its interface's current address;
            // one with neither is skipped.
            const auto address =
                lease.hardware ? lease.hardware : InterfaceMacAddress(lease.interfaceName);
            if (!address) {
                continue;
            }
            DhcpRecord record{*address, true, ClampSeconds(lease.expire)};
            // One record per address: a later lease replaces the earlier record in place, keeping
            // its first position.
            auto same = std::find_if(found.begin(), found.end(), [&](const DhcpRecord& r) {
                return r.hardwareAddress == *address;
            });
            if (same != found.end()) {
                *same = record;
            } else {
                found.push_back(record);
            }
        }
    }
    // Appended after any NetworkManager records, so for an address both know, NetworkManager's
    // enabled record is found first.
    records.insert(records.end(), found.begin(), found.end());
}

// A connection of its own for each query.
class LinuxDhcpRecords final : public DhcpRecordSource {
  public:
    // Always returns a list, possibly empty; a bus that cannot be opened or a NetworkManager that
    // does not answer leaves only the lease-file records.
    std::optional<std::vector<DhcpRecord>> Fetch() override {
        std::vector<DhcpRecord> records;
        if (const Bus bus = OpenSystemBus()) {
            if (Message reply = DevicePaths(bus.get())) {
                AddNetworkManagerRecords(bus.get(), std::move(reply), records);
            }
        }
        AddDhclientRecords(records);
        return records;
    }
};

// The caller's held connection; one that has dropped since the last look is opened again
// and asked once more.
class HeldBusDhcpRecords final : public DhcpRecordSource {
  public:
    explicit HeldBusDhcpRecords(HeldSystemBus& bus) : bus_(bus) {}
    std::optional<std::vector<DhcpRecord>> Fetch() override {
        std::vector<DhcpRecord> records;
        sd_bus* bus = bus_.Get();
        Message reply = bus != nullptr ? DevicePaths(bus) : nullptr;
        // Reopened only when the query failed and the bus reports itself closed; a failure on a
        // bus that is still open is not retried, and a failed reopen leaves only the lease-file
        // records.
        if (!reply && bus != nullptr && sd_bus_is_open(bus) <= 0) {
            bus = bus_.Reopen();
            reply = bus != nullptr ? DevicePaths(bus) : nullptr;
        }
        if (reply) {
            AddNetworkManagerRecords(bus, std::move(reply), records);
        }
        AddDhclientRecords(records);
        return records;
    }

  private:
    // Held by reference: the HeldSystemBus must outlive this source.
    HeldSystemBus& bus_;
};

}  // namespace

std::unique_ptr<DhcpRecordSource> MakeSystemDhcpRecords() {
    return std::make_unique<LinuxDhcpRecords>();
}

std::unique_ptr<DhcpRecordSource> MakeSystemDhcpRecords(HeldSystemBus& bus) {
    return std::make_unique<HeldBusDhcpRecords>(bus);
}

}  // namespace vantoro
