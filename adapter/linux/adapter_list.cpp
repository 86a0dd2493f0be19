// The adapters with IPv4 on Linux: getifaddrs, in interface-index order. Its link entries
// carry each interface's index, so the one call (one netlink socket, a link dump and an
// address dump) answers everything; the index is asked of the kernel by name only for an
// interface whose link entry has no address record to carry it.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/linux/sysroot.h"
#include "adapter/sources.h"

namespace vantoro {
namespace {

class InterfaceAddresses {
  public:
    InterfaceAddresses() = default;
    ~InterfaceAddresses() {
        if (list_ != nullptr) {
            ::freeifaddrs(list_);
        }
    }
    InterfaceAddresses(const InterfaceAddresses&) = delete;
    InterfaceAddresses& operator=(const InterfaceAddresses&) = delete;
    ifaddrs** out() { return &list_; }
    const ifaddrs* get() const { return list_; }

  private:
    ifaddrs* list_ = nullptr;
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Operational state "up", or "unknown" on an interface that is up and running (loopback,
// tunnels report no state of their own). A fixture tree may hold the state file; the real
// one is read otherwise.
bool IsUp(const std::string& name, unsigned int flags) {
    const std::string relative = "/sys/class/net/" + name + "/operstate";
    auto state = ReadSmallFile(SystemPath(relative), 64);
    if (!state) {
        state = ReadSmallFile(relative, 64);
    }
    const std::string operstate = state ? Trimmed(*state) : "unknown";
    const bool running = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    return operstate == "up" || (operstate == "unknown" && running);
}

struct Collected {
    AdapterEntry entry;
    unsigned int index = 0;
    unsigned int flags = 0;
    bool hasIpv4 = false;
};

class GetifaddrsAdapterList final : public AdapterListSource {
  public:
    AdapterList Fetch() override {
        AdapterList result;
        InterfaceAddresses addresses;
        if (::getifaddrs(addresses.out()) != 0) {
            result.status = static_cast<std::uint32_t>(errno);
            return result;
        }
        std::vector<Collected> found;
        for (const ifaddrs* item = addresses.get(); item != nullptr; item = item->ifa_next) {
            if (item->ifa_name == nullptr) {
                continue;
            }
            // A labelled address ("eth0:1") belongs to its interface ("eth0").
            std::string name = item->ifa_name;
            name = name.substr(0, name.find(':'));
            auto it = std::find_if(found.begin(), found.end(),
                                   [&](const Collected& c) { return c.entry.name == name; });
            if (it == found.end()) {
                Collected fresh;
                fresh.entry.name = name;
                found.push_back(std::move(fresh));
                it = found.end() - 1;
            }
            it->flags = item->ifa_flags;
            if (item->ifa_addr == nullptr) {
                continue;
            }
            if (item->ifa_addr->sa_family == AF_INET) {
                sockaddr_in in{};
                std::memcpy(&in, item->ifa_addr, sizeof in);
                Ipv4Address address{};
                std::memcpy(address.data(), &in.sin_addr, address.size());
                it->entry.unicast.push_back(address);
                it->hasIpv4 = true;
            } else if (item->ifa_addr->sa_family == AF_PACKET) {
                sockaddr_ll link{};
                std::memcpy(&link, item->ifa_addr, sizeof link);
                it->index = static_cast<unsigned int>(link.sll_ifindex);
                const std::size_t length = std::min<std::size_t>(
                    std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr),
                    it->entry.hardwareAddress.size());
                it->entry.hardwareAddress = {};
                std::memcpy(it->entry.hardwareAddress.data(), link.sll_addr, length);
            }
        }
        for (Collected& c : found) {
            if (c.index == 0 && c.hasIpv4) {
                c.index = ::if_nametoindex(c.entry.name.c_str());
            }
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Collected& a, const Collected& b) { return a.index < b.index; });
        for (Collected& c : found) {
            if (!c.hasIpv4) {
                continue;
            }
            c.entry.up = IsUp(c.entry.name, c.flags);
            result.adapters.push_back(std::move(c.entry));
        }
        return result;
    }

    std::optional<std::string> StatusText(std::uint32_t status) override {
        const char* text = std::strerror(static_cast<int>(status));
        if (text == nullptr) {
            return std::nullopt;
        }
        return std::string(text);
    }
};

}  // namespace

std::unique_ptr<AdapterListSource> MakeSystemAdapterList() {
    return std::make_unique<GetifaddrsAdapterList>();
}

}  // namespace vantoro
