// The HTTPS listener: binds the address, accepts, and keeps the open connections within
// their caps (in total and per source address), shedding the oldest connection whose
// request has not arrived yet. Accepting itself is RegServer::Impl's (listener.cpp).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "regserver/https/server.h"

namespace vantoro::regserver {

// Binds and listens on `config.host`:`config.port` (SO_REUSEADDR only: a second server
// fails to bind). nullopt with `error` filled (with a hint for a privileged port).
std::optional<boost::asio::ip::tcp::acceptor> BindListener(boost::asio::io_context& io,
                                                           const ServerConfig& config,
                                                           std::string& error);

// The address a per-source limit counts: IPv6 users get a /64 each, so one is one.
std::string SourceKey(const boost::asio::ip::address& a);

}  // namespace vantoro::regserver
