/*
 * Writes an address with its port, with IPv6 in brackets, and a time as "YYYY-MM-DD HH:MM:SS UTC",
 * giving "?" when gmtime_r or strftime fails.
 */
#include "regserver/formats.h"

#include <ctime>

namespace vantoro::regserver {

std::string EndpointText(const boost::asio::ip::address& address, std::uint16_t port) {
    const std::string host = address.to_string();
    // The brackets keep the port's colon distinct from an IPv6 address's own.
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string FormatUtc(std::int64_t secondsSince1970) {
    const auto t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) {
        return "?";
    }
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return "?";
    }
    return text;
}

}  // namespace vantoro::regserver
