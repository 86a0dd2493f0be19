/*
 * Text helpers shared by the server: an address with its port, the system clock in milliseconds, a
 * UTC time, a line's words or tab fields, and a list of times joined with commas and read back.
 * Only SystemNowMs reads a clock; the rest work on their arguments alone.
 */
#include "regserver/core/formats.h"

#include <chrono>

#include <charconv>
#include <ctime>

namespace vantoro::regserver {

std::string EndpointText(const boost::asio::ip::address& address, std::uint16_t port) {
    const std::string host = address.to_string();
    // Brackets keep an IPv6 address's colons apart from the port's colon.
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatUtc(std::int64_t secondsSince1970) {
    const auto t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    // A time gmtime_r cannot convert gives "?".
    if (::gmtime_r(&t, &tm) == nullptr) {
        return "?";
    }
    char text[32];
    // strftime returns 0 when the text does not fit in the buffer.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return "?";
    }
    return text;
}

std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> out;
    // Runs of blanks make no empty words: " a  b\n" gives {"a", "b"}, and a blank or empty line
    // gives none.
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
        // Once one field short of `most`, the rest of the line becomes the last field, tabs
        // included: "a\tb\tc" with most 2 gives {"a", "b\tc"}. With `most` 0 this never happens,
        // and an empty line gives {""}.
        const std::size_t tab =
            out.size() + 1 == most ? std::string_view::npos : line.find('\t', start);
        // When `tab` is npos, the length is far too large and substr stops at the end.
        out.emplace_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) {
            return out;
        }
        start = tab + 1;
    }
}

std::string JoinTimes(const std::vector<std::int64_t>& times) {
    std::string out;
    for (const std::int64_t t : times) {
        // No trailing comma; an empty list gives "".
        out += (out.empty() ? "" : ",") + std::to_string(t);
    }
    return out;
}

std::vector<std::int64_t> SplitTimes(std::string_view text) {
    std::vector<std::int64_t> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        std::int64_t value = 0;
        // Only the leading digits are read: "12x" gives 12, while empty parts such as those in
        // "1,,2" and out-of-range numbers are skipped.
        if (std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc()) {
            out.push_back(value);
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return out;
}

}  // namespace vantoro::regserver
