// How the server writes an address with its port and a moment in time, written once for
// the log, the admin socket, the list command and the web console alike.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro::regserver {

// "192.0.2.1:443", "[2001:db8::1]:443".
std::string EndpointText(const boost::asio::ip::address& address, std::uint16_t port);

template <typename Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
    return EndpointText(endpoint.address(), endpoint.port());
}

// A line's words, split at runs of blanks: admin commands and change notices.
std::vector<std::string> Words(std::string_view line);
// A line's tab-separated fields, as the admin socket answers; with `most` above 0 there are
// at most that many, the last keeping any further tabs.
std::vector<std::string> TabFields(std::string_view line, std::size_t most = 0);

// A list of times (a wake's datagrams) as the stores keep it in one column: each number,
// comma-separated. Reading skips what is not a number.
std::string JoinTimes(const std::vector<std::int64_t>& times);
std::vector<std::int64_t> SplitTimes(std::string_view text);

// Now by the system's clock, in milliseconds since 1970: the time the histories keep.
std::int64_t SystemNowMs();

// "2027-01-15 08:00:00 UTC"; "?" for a time the system cannot write.
std::string FormatUtc(std::int64_t secondsSince1970);

// The command line's tables: each column as wide as its widest cell, two spaces between
// columns, one line per row ending in a newline.
template <std::size_t N>
std::string FormatColumns(const std::vector<std::array<std::string, N>>& rows) {
    std::array<std::size_t, N> width{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < N; ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < N; ++c) {
            out += row[c];
            if (c + 1 < N) {
                out += std::string(width[c] - row[c].size() + 2, ' ');
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace vantoro::regserver
