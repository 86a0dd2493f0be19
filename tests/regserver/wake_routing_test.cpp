// Which server a wake leaves from: this server's own view of a machine against the row
// another server saved, the fresher keep-alive winning.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "regserver/pg/wake_routing.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono_literals;

// The endpoints below are literal IPv4 documentation addresses, so make_address parses them as
// they stand.
UdpEndpoint At(const char* address, std::uint16_t port) {
    return {boost::asio::ip::make_address(address), port};
}

TEST(MergeSeen, TheFresherKeepAliveDecidesWhereAndWhetherAWakeGoes) {
    const UdpEndpoint mine = At("203.0.113.1", 40000);
    const UdpEndpoint theirs = At("198.51.100.7", 51000);
    // Measured against the 30 s window passed to MergeSeen, a row at kNow - 20 is still fresh,
    // while one at kNow - 60 is too old to reach.
    constexpr std::int64_t kNow = 1'000'000;
    // In each entry, the first four fields after the name are this server's view and the row
    // another server saved; the last three are what MergeSeen should return, the endpoint it
    // should leave and whether the machine is reachable.
    const struct {
        const char* what;
        std::optional<UdpEndpoint> endpoint;
        std::optional<std::int64_t> lastSeen;
        bool heardHere;
        std::optional<SeenRow> row;
        std::string holder;
        std::optional<UdpEndpoint> endpointAfter;
        bool reachable;
    } table[] = {
        {"heard here, the row older", mine, kNow - 5, true, SeenRow{theirs, kNow - 20, "b"}, "self",
         mine, true},
        {"heard here, the row newer", mine, kNow - 30, true, SeenRow{theirs, kNow - 2, "b"}, "b",
         theirs, true},
        {"heard elsewhere only", std::nullopt, std::nullopt, false, SeenRow{theirs, kNow - 3, "b"},
         "b", theirs, true},
        {"heard elsewhere, but too long ago", std::nullopt, std::nullopt, false,
         SeenRow{theirs, kNow - 60, "b"}, "b", theirs, false},
        {"read from that very row", theirs, kNow - 3, false, SeenRow{theirs, kNow - 3, "b"}, "b",
         theirs, true},
        {"heard here in the same second", mine, kNow - 3, true, SeenRow{theirs, kNow - 3, "b"},
         "self", mine, true},
        {"the row is this server's own", mine, kNow - 8, false, SeenRow{mine, kNow - 4, "self"},
         "self", mine, true},
        {"the row names nobody", std::nullopt, std::nullopt, false, SeenRow{theirs, kNow - 1, ""},
         "", theirs, true},
        {"the row has a time but no endpoint", mine, kNow - 9, true,
         SeenRow{std::nullopt, kNow - 1, "b"}, "self", mine, true},
        {"no row", mine, kNow - 9, true, std::nullopt, "self", mine, true},
        {"never heard at all", std::nullopt, std::nullopt, false, std::nullopt, "", std::nullopt,
         false},
    };
    // A fresh status per entry keeps one case's merge from leaking into the next.
    for (const auto& row : table) {
        MachineStatus status;
        status.id = "pc";
        status.endpoint = row.endpoint;
        status.lastKeepAlive = row.lastSeen;
        status.heardHere = row.heardHere;
        // "self" names this server, so a returned "self" means the wake leaves from here; on equal
        // times, as in the same-second entry, a status heard here keeps the wake here.
        EXPECT_EQ(MergeSeen(status, row.row, "self", kNow, 30s), row.holder) << row.what;
        EXPECT_EQ(status.endpoint, row.endpointAfter) << row.what;
        EXPECT_EQ(status.reachable, row.reachable) << row.what;
        // heardHere should end true exactly when this server keeps the wake with its own endpoint;
        // "the row is this server's own" starts false and must end true.
        EXPECT_EQ(status.heardHere, row.holder == "self" && row.endpointAfter == mine) << row.what;
    }
}

}  // namespace
}  // namespace vantoro::regserver
