// The server's TLS context: TLS 1.2 or newer, no renegotiation nor compression, the
// certificate chain and its key loaded and checked against each other.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace vantoro::regserver {

// false with `error` filled (the file's own reason first, then OpenSSL's).
bool LoadServerTls(boost::asio::ssl::context& tls, const std::string& certFile,
                   const std::string& keyFile, std::string& error);

}  // namespace vantoro::regserver
