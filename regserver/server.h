// The registration server: HTTPS (TLS 1.2 or newer) on one address, one path
// "/wowinfo.php", answering the client's form bodies from a RegistrationStore.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "regserver/log.h"
#include "regserver/store.h"

namespace vantoro::regserver {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 443;  // 0: the system picks one (see RegServer::Port)
    std::string certFile;
    std::string keyFile;
    std::size_t maxBody = 1024;
    // Every byte a connection may send (TLS records, headers and body together); one
    // request per connection.
    std::size_t maxConnectionBytes = 32 * 1024;
    std::size_t threads = 8;
    std::size_t queuedConnections = 16;         // beyond this the listener stops accepting
    std::chrono::milliseconds ioTimeout{5000};  // each read or write
    std::chrono::milliseconds connectionDeadline{15000};  // a connection's whole life
};

class RegServer {
  public:
    RegServer(RegistrationStore& store, Log& log);
    ~RegServer();  // stops
    RegServer(const RegServer&) = delete;
    RegServer& operator=(const RegServer&) = delete;

    // Loads the certificate, binds and starts serving on a thread of its own. false,
    // with `error` filled, when any of that fails.
    bool Start(const ServerConfig& config, std::string& error);
    int Port() const;
    // Stops accepting, lets the running requests end, and returns when all have.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro::regserver
