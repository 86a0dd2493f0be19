// DHCP records on Windows: GetAdaptersInfo.
// winsock2.h must come before iphlpapi.h, which declares the IP Helper calls only then.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <limits>
#include <vector>

#include "adapter/sources.h"

namespace vantoro {
namespace {

constexpr std::size_t kWords(std::size_t bytes) {
    return (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
}

class IpHelperDhcpRecords final : public DhcpRecordSource {
  public:
    std::optional<std::vector<DhcpRecord>> Fetch() override {
        // The first call offers room for one record; the second, made whatever the first
        // answered, reads the list.
        std::vector<std::uint64_t> buffer(kWords(sizeof(IP_ADAPTER_INFO)));
        ULONG length = sizeof(IP_ADAPTER_INFO);
        if (::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &length) ==
            ERROR_BUFFER_OVERFLOW) {
            buffer.assign(kWords(length), 0);
        }
        ULONG capacity = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
        const ULONG status =
            ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &capacity);
        if (status == ERROR_NO_DATA) {
            // No IPv4 adapter besides loopback (which this call never lists): an empty list.
            return std::vector<DhcpRecord>{};
        }
        if (status != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::vector<DhcpRecord> records;
        for (const IP_ADAPTER_INFO* item = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
             item != nullptr; item = item->Next) {
            DhcpRecord record;
            static_assert(sizeof item->Address >= 6);
            std::memcpy(record.hardwareAddress.data(), item->Address,
                        record.hardwareAddress.size());
            record.dhcpEnabled = item->DhcpEnabled != 0;
            // A 64-bit expiry beyond the 32-bit range cannot be told, as time() then gives -1.
            const auto expires = static_cast<long long>(item->LeaseExpires);
            record.leaseExpires = expires < std::numeric_limits<std::int32_t>::min() ||
                                          expires > std::numeric_limits<std::int32_t>::max()
                                      ? -1
                                      : static_cast<std::int32_t>(expires);
            records.push_back(record);
        }
        return records;
    }
};

}  // namespace

std::unique_ptr<DhcpRecordSource> MakeSystemDhcpRecords() {
    return std::make_unique<IpHelperDhcpRecords>();
}

}  // namespace vantoro
