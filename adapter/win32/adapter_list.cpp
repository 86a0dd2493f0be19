// The adapters with IPv4 on Windows: GetAdaptersAddresses.
// winsock2.h must come before iphlpapi.h, which declares the IP Helper calls only then.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "adapter/sources.h"

namespace vantoro {
namespace {

// Releases the text FormatMessageW allocated under FORMAT_MESSAGE_ALLOCATE_BUFFER, which is to be
// freed with LocalFree.
struct LocalFreeDeleter {
    void operator()(wchar_t* text) const { ::LocalFree(text); }
};

// Lists the IPv4 adapters through GetAdaptersAddresses, and turns a failure code into the system's
// message text.
class IpHelperAdapterList final : public AdapterListSource {
  public:
    AdapterList Fetch() override {
        AdapterList result;
        // The first call declares no buffer and only learns the length needed; the second,
        // made whatever the first answered, decides.
        ULONG length = 0;
        std::vector<std::uint64_t> buffer;  // 8-byte aligned for the records
        if (::GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &length) ==
            ERROR_BUFFER_OVERFLOW) {
            // Rounds up to whole 8-byte words: a length of 15001 bytes gives 1876 words, that is
            // 15008 bytes.
            buffer.resize((static_cast<std::size_t>(length) + 7) / 8);
        }
        // When the first call answered anything but ERROR_BUFFER_OVERFLOW, no buffer is offered
        // and the second call's status alone is reported.
        auto* head =
            buffer.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        ULONG capacity = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
        const ULONG status = ::GetAdaptersAddresses(AF_INET, 0, nullptr, head, &capacity);
        // On failure only status is set and the adapter list stays empty.
        if (status != ERROR_SUCCESS) {
            result.status = status;
            return result;
        }
        // The records are a linked list inside buffer, so buffer must stay alive while they are
        // read.
        for (const IP_ADAPTER_ADDRESSES* item = head; item != nullptr; item = item->Next) {
            AdapterEntry adapter;
            adapter.name = item->AdapterName != nullptr ? item->AdapterName : "";
            for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = item->FirstUnicastAddress;
                 unicast != nullptr; unicast = unicast->Next) {
                const SOCKET_ADDRESS& address = unicast->Address;
                // Only an address that really is a sockaddr_in is read.
                if (address.lpSockaddr == nullptr ||
                    address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in)) ||
                    address.lpSockaddr->sa_family != AF_INET) {
                    continue;
                }
                // Copied rather than cast, so reading the address does not depend on how
                // lpSockaddr is aligned.
                sockaddr_in in{};
                std::memcpy(&in, address.lpSockaddr, sizeof in);
                Ipv4Address bytes{};
                std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
                adapter.unicast.push_back(bytes);
            }
            static_assert(sizeof item->PhysicalAddress >= 6);
            std::memcpy(adapter.hardwareAddress.data(), item->PhysicalAddress,
                        adapter.hardwareAddress.size());
            // Any other status, such as dormant or testing, counts as down.
            adapter.up = item->OperStatus == IfOperStatusUp;
            result.adapters.push_back(std::move(adapter));
        }
        return result;
    }

    std::optional<std::string> StatusText(std::uint32_t status) override {
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to its own allocation in
        // raw, hence the cast of &raw.
        wchar_t* raw = nullptr;
        const DWORD chars =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, status, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
        // Owns the text from here on, so every return below frees it.
        const std::unique_ptr<wchar_t, LocalFreeDeleter> text(raw);
        if (chars == 0 || !text) {
            return std::nullopt;
        }
        // This first call only measures; chars leaves out the terminating NUL, so the converted
        // string carries none either.
        const int bytes = ::WideCharToMultiByte(
            CP_THREAD_ACP, 0, text.get(), static_cast<int>(chars), nullptr, 0, nullptr, nullptr);
        // A failed measure gives an empty string rather than std::nullopt.
        std::string converted(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
        if (bytes > 0) {
            ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.get(), static_cast<int>(chars),
                                  converted.data(), bytes, nullptr, nullptr);
        }
        return converted;
    }
};

}  // namespace

std::unique_ptr<AdapterListSource> MakeSystemAdapterList() {
    return std::make_unique<IpHelperAdapterList>();
}

}  // namespace vantoro
