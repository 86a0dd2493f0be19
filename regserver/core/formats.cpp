#include "regserver/core/formats.h"

#include <ctime>

namespace vantoro::regserver {

std::string EndpointText(const boost::asio::ip::address& address, std::uint16_t port) {
    const std::string host = address.to_string();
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

std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> out;
    for (std::size_t start = line.find_first_not_of(" \t\r\n\f\v");
         start != std::string_view::npos;) {
        const std::size_t end = line.find_first_of(" \t\r\n\f\v", start);
        out.emplace_back(line.substr(start, end - start));
        start = end == std::string_view::npos ? end : line.find_first_not_of(" \t\r\n\f\v", end);
    }
    return out;
}

std::vector<std::string> TabFields(std::string_view line, std::size_t most) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t tab =
            out.size() + 1 == most ? std::string_view::npos : line.find('\t', start);
        out.emplace_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) {
            return out;
        }
        start = tab + 1;
    }
}

}  // namespace vantoro::regserver
