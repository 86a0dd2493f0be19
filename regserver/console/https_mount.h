// Puts the web console on the server's HTTPS listener, under /admin.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "regserver/console/console.h"
#include "regserver/https/server.h"

namespace vantoro::regserver {

// Owns the console and the strand its state lives on (the server's loop runs on several
// threads). Create before RegServer::Serve(); keep it alive while the server runs.
class AdminSite {
  public:
    AdminSite(RegServer& server, std::optional<std::string> passwordHash, Log& log,
              AdminPorts ports, AdminOptions options = {});
    // false when the server would not take the route (already serving, prefix taken).
    bool Mount(RegServer& server);
    // Logins by named operators; call before Mount().
    void UseOperators(OperatorPorts ports) { console_->UseOperators(std::move(ports)); }
    // The strand the ports are called on, for callers that want to share it.
    boost::asio::any_io_executor Executor() const { return strand_; }

  private:
    boost::asio::any_io_executor strand_;
    std::shared_ptr<AdminConsole> console_;
};

// The address part of "address:port" or "[v6]:port", which the login limit counts.
std::string PeerAddress(const std::string& peer);

}  // namespace vantoro::regserver
