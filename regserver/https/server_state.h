// Internal to the server: the state its listener, its connections and its public face
// share. Not for other parts of the program (they use server.h).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "regserver/core/log.h"
#include "regserver/https/form_queue.h"
#include "regserver/https/handshake_log.h"
#include "regserver/https/housekeeping.h"
#include "regserver/https/rate_limiter.h"
#include "regserver/https/server.h"
#include "regserver/registrations/registration_caps.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

class HttpsConnection;

struct RegServer::Impl {
    explicit Impl(Log& l) : log(l) {}
    // A route's handler may own strands of `io` (the web console does): it goes while the
    // loop and its services still exist, not after them in member order.
    ~Impl() { routes.clear(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Log& log;
    MachineStore* store = nullptr;
    ServerConfig config;
    std::vector<Route> routes;
    std::unique_ptr<RateLimiter> limiter;
    std::optional<RegistrationCaps> caps;
    std::optional<HandshakeLog> handshakeLog;
    MemoryReturn memory;

    // Open connections in accept order, for the caps and for shedding.
    struct Entry {
        std::weak_ptr<HttpsConnection> session;
        std::string source;
        bool served = false;
    };
    std::mutex connMutex;
    std::condition_variable connGone;
    std::map<std::uint64_t, Entry> connections;
    std::unordered_map<std::string, std::size_t> perSource;
    std::uint64_t nextId = 0;
    bool stopping = false;

    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    // Declared after everything a connection touches when it goes, so the connections
    // still held by the loop or the store thread go first.
    boost::asio::io_context io;
    // Forms waiting for the store thread, answered a group per commit; it goes after the
    // store thread has finished with it.
    std::optional<FormQueue> forms;
    std::optional<boost::asio::thread_pool> storeThread;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<ExpiryTimer> expiry;
    std::optional<boost::asio::steady_timer> acceptRetry;
    bool acceptPaused = false;  // only touched by the accept chain, one step at a time
    std::vector<std::thread> threads;
    int port = 0;
    bool listening = false;
    bool serving = false;

    // The listener (listener.cpp): accepting, the caps and shedding.
    void Accept();
    void Admit(boost::asio::ip::tcp::socket socket);
    void Forget(std::uint64_t id);
    void MarkServed(std::uint64_t id);
};

}  // namespace vantoro::regserver
