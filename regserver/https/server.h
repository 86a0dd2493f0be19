// The registration server: HTTPS (TLS 1.2 or newer) on one address, one path
// "/wowinfo.php", answering the client's form bodies from a MachineStore.
//
// One event loop (a Boost.Asio io_context) runs on a few threads; every connection is a
// strand of its own, so an idle or slow connection holds no thread. Store work (SQLite
// with a synchronous commit) runs on a thread of its own and its answer is posted back.
//
// Extension points for other parts of the same process:
//   - Io(): the io_context, so other sockets (UDP, a Unix admin socket) share the loop;
//     create and bind them between Listen() and Serve() (still privileged), or later.
//   - AddRoute(): extra HTTP routes by path prefix, added before Serve(); each has its
//     own body limit and methods, and answers asynchronously through a callback.
//   - Start-up in two steps: Listen() loads the TLS material and binds (as root, before
//     the privilege drop); Serve() takes the store (opened after the drop) and starts the
//     threads. Start() does both for callers that need no drop.
//
// Where each job is done: request_judge (the refusal table), registration_handler (the
// form's answer), connection (one connection's state machine), listener (binding, caps,
// shedding), rate_limiter, housekeeping (expiry, memory), tls_context, handshake_log;
// raw_request answers bytes without sockets, for fuzzing.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 443;  // 0: the system picks one (see RegServer::Port)
    std::string certFile;
    std::string keyFile;
    std::size_t maxBody = 1024;
    // Every byte of one request (header and body together); one request per connection.
    std::size_t maxConnectionBytes = 32 * 1024;
    std::size_t threads = 0;  // event-loop threads; 0: one per core
    // Like nginx's 511 on Linux, or the system's larger SOMAXCONN (the kernel caps it).
    int backlog = 0;                                      // 0: max(511, SOMAXCONN)
    std::chrono::milliseconds ioTimeout{5000};            // silence while reading or writing
    std::chrono::milliseconds connectionDeadline{10000};  // handshake plus whole request
    // Open connections, in total and per source address; at either cap the oldest
    // connection whose request has not arrived yet is shed first.
    std::size_t maxConnections = 4096;
    std::size_t maxPerSource = 64;
    // Registrations and withdrawals per source address: a bucket of `rateBurst` that
    // refills by one every `rateEvery`. 0 burst: no limit.
    double rateBurst = 60;
    std::chrono::milliseconds rateEvery{1000};
    // Registrations held: from one address (a NAT may hide many machines) and in all. An
    // overwrite of an identifier already held is not a new one.
    std::size_t maxRegistrationsPerAddress = 256;
    std::size_t maxRegistrations = 1'000'000;
    // Registrations never withdrawn are dropped after this long; checked every
    // `expireEvery`. Zero: never.
    std::chrono::seconds expireAfter{std::chrono::hours(24 * 21)};
    std::chrono::milliseconds expireEvery{std::chrono::hours(1)};
    // Failed TLS handshakes logged per window (a minute); the rest are counted, and the
    // count is logged when the next window opens.
    int handshakeLogsPerMinute = 10;
    std::chrono::milliseconds handshakeLogWindow{std::chrono::minutes(1)};
};

// One request for an extra route, whole and in time.
struct HttpRequest {
    std::string method;  // "GET", "POST"
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;  // "address:port" of the socket
    // From any thread: true once the client has closed its side (or the connection is
    // gone), so slow work for it can be skipped.
    std::function<bool()> gone = {};
};

// A body too long to hold at once (a list of a million machines), handed over a piece at a
// time: the connection calls it for the next piece once the previous one is written, and it
// calls `give` exactly once, from any thread, with that piece, or with nullopt at the end.
using BodyPieces = std::function<void(std::function<void(std::optional<std::string> piece)> give)>;

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie
    std::string body;
    // Set: `body` is the first piece and the rest follow from here, sent chunked, each
    // piece's write under the silence bound.
    BodyPieces more;
};

// Called on the connection's strand; must not block (post slow work elsewhere) and must
// call `respond` exactly once, from any thread.
using RouteHandler =
    std::function<void(HttpRequest request, std::function<void(HttpResponse)> respond)>;

struct Route {
    std::string prefix;  // e.g. "/admin/": every target starting with it
    std::vector<std::string> methods = {"GET", "POST"};
    std::size_t maxBody = 4096;
    RouteHandler handler;
};

class RegServer {
  public:
    explicit RegServer(Log& log);
    RegServer(MachineStore& store, Log& log);
    ~RegServer();  // stops
    RegServer(const RegServer&) = delete;
    RegServer& operator=(const RegServer&) = delete;

    boost::asio::io_context& Io();
    // Before Serve(). false when the prefix is taken or "/wowinfo.php" would be hidden.
    bool AddRoute(Route route);

    // Loads the certificate and key and binds. false, with `error` filled (the system's
    // reason included), when any of that fails.
    bool Listen(const ServerConfig& config, std::string& error);
    // Starts accepting and the event-loop threads, answering from `store`.
    bool Serve(MachineStore& store, std::string& error);
    // Listen, then Serve with the store given to the constructor.
    bool Start(const ServerConfig& config, std::string& error);
    int Port() const;
    // Stops accepting, lets the running requests end, and returns when all have.
    void Stop();

    struct Impl;  // internal

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantoro::regserver
