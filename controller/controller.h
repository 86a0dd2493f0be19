// The boundary to the closed wake controller library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/addresses.h"
#include "base/wake_protocol.h"

namespace vantoro {

// A 16-byte IPv4 socket address record as the controller reads it: family 2, port in
// network order, address in network order, eight zero bytes. The same layout as
// sockaddr_in on both operating systems.
struct EndpointRecord {
    std::uint16_t family = 0;
    std::array<std::uint8_t, 2> port{};  // network order
    Ipv4Address address{};               // network order
    std::array<std::uint8_t, 8> zero{};
};
static_assert(sizeof(EndpointRecord) == 16);

EndpointRecord MakeEndpoint(Ipv4Address address, std::uint16_t port);

// The controller's seven calls. Results are passed through as the library gives them.
class Controller {
  public:
    virtual ~Controller() = default;
    virtual int InitSp(const MacAddress& mac) = 0;
    virtual int SupportS5() = 0;
    virtual int GetWakeupCode() = 0;
    virtual int KAP(const EndpointRecord& server, const EndpointRecord& client, int a, int b,
                    std::span<const std::uint8_t> blob, int length) = 0;
    virtual int AckPkt(std::span<const std::uint8_t, wake::kAckRecordSize> wap) = 0;
    virtual int WP(std::span<const std::uint8_t, wake::kWakeRecordSize> winfo) = 0;
    virtual int SetDHCPTimeout(int seconds) = 0;
};

// Loads the vendor library (libVantoroDLL.so / VantoroDLL.dll) and resolves its seven
// functions by name. When the library or any function is missing, the result is a
// controller that refuses: InitSp non-zero, no soft-off support, arming calls do
// nothing; and `missing` says what was missing (also written to standard error).
std::unique_ptr<Controller> LoadController(std::string* missing = nullptr);

// What a missing library leaves: InitSp non-zero, no soft-off support, the rest does nothing.
std::unique_ptr<Controller> MakeRefusingController();

// Same, from an explicit library path; the messages name it `shownAs` when given (a path
// the library was judged under, for one opened through /proc/self/fd).
std::unique_ptr<Controller> LoadControllerFrom(const std::string& path,
                                               std::string* missing = nullptr,
                                               std::string_view shownAs = {});

}  // namespace vantoro
