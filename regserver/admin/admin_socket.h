// The admin socket's server side: a Unix stream socket on the server's event loop through which
// `vantoro-regserver list` and `wake` talk to the running server. One request line per
// connection, answered and closed:
//   "list"        -> "machine\t<id>\t<registered>\t<ack 1|0>\t<endpoint|->\t<last|->\t<reachable
//   1|0>"
//                    per machine (times in seconds since 1970, ids as ShownId writes them)
//   "wake <id>"   -> "sent\t<message>", "unknown\t<message>", "unreachable\t<message>" or
//                    "failed\t<message>"
//   anything else -> what a command added with AddCommands answers, or "error\t<message>"
// A list past the bound on lists at once answers "error\t" and kListsBusy. Answers are worked
// out on the socket's own worker threads: a command may take its time (a routed wake waits
// for another server) without holding the event loop.
// Only root and the server's own user may connect (checked with SO_PEERCRED). The
// commands that ask it are admin_client.h.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/rendezvous/machine_lists.h"
#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

inline constexpr const char* kDefaultAdminSocket = "/run/vantoro-regserver/admin.sock";

// More commands for the socket: the answer to a line, or nullopt when it is not theirs.
// Called on the connection's strand; the answer ends with a newline.
using AdminCommands = std::function<std::optional<std::string>(const std::string& line)>;

class AdminSocket {
  public:
    AdminSocket(boost::asio::io_context& io, Rendezvous& rendezvous);
    ~AdminSocket();
    AdminSocket(const AdminSocket&) = delete;
    AdminSocket& operator=(const AdminSocket&) = delete;

    // Creates the directory (0700) when missing, replaces a stale socket (never a live
    // one, never a file that is not a socket) and listens, socket mode 0600.
    bool Start(const std::string& path, std::string& error);
    // Closes the listener and removes the socket file. Call on the io_context's thread.
    void Stop();
    // Tests: the uid allowed besides root (default: the server's own).
    void AllowUid(uid_t uid);
    // Before Start(): lines the built-in commands do not know are offered to `commands`.
    void AddCommands(AdminCommands commands);
    // Before Start(): "wake" goes through `wake` (which keeps a history) instead of
    // straight to the rendezvous.
    void RouteWakes(std::function<WakeOutcome(const std::string& id)> wake);
    // Before Start(): "list" reads its pages from `lists` (and shares its bound on lists
    // at once) instead of the rendezvous's own.
    void RouteList(std::shared_ptr<MachineLists> lists);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Reverses ShownId: "%HH" back to its byte; anything else as it stands.
std::string ParseShownId(std::string_view shown);

}  // namespace vantoro::regserver
