// How the server writes an address with its port and a moment in time, written once for
// the log, the admin socket, the list command and the web console alike.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace vantoro::regserver {

// "192.0.2.1:443", "[2001:db8::1]:443".
std::string EndpointText(const boost::asio::ip::address& address, std::uint16_t port);

template <typename Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
    return EndpointText(endpoint.address(), endpoint.port());
}

// "2027-01-15 08:00:00 UTC"; "?" for a time the system cannot write.
std::string FormatUtc(std::int64_t secondsSince1970);

}  // namespace vantoro::regserver
