/*
 * Runs the server's lifetime in two steps. Listen loads TLS and binds. Serve builds the store-side
 * parts, then starts the accept loop and the event-loop threads. Start runs both with the store
 * given at construction. Stop marks the table as stopping, sheds connections still waiting for a
 * request, closes the acceptor and timers on the loop, waits for the rest, then stops and joins
 * every thread.
 */
#include "regserver/https/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

#include "regserver/https/connection.h"
#include "regserver/https/listener.h"
#include "regserver/https/request_judge.h"
#include "regserver/https/server_state.h"
#include "regserver/https/tls_context.h"

namespace vantoro::regserver {

namespace asio = boost::asio;

RegServer::RegServer(Log& log) : impl_(std::make_shared<Impl>(log)) {}

// Only Start uses this store; Serve takes its own argument instead.
RegServer::RegServer(MachineStore& store, Log& log) : RegServer(log) {
    impl_->store = &store;
}

RegServer::~RegServer() {
    Stop();
}

asio::io_context& RegServer::Io() {
    return impl_->io;
}

bool RegServer::AddRoute(Route route) {
    Impl& im = *impl_;
    // Routes are fixed once serving starts. A prefix must start with '/' and must not be a prefix
    // of the registration path, e.g. "/" and "/wow" are refused.
    if (im.serving || route.prefix.empty() || route.prefix.front() != '/' ||
        kRegistrationPath.starts_with(route.prefix) || !route.handler) {
        return false;
    }
    for (const Route& r : im.routes) {
        if (r.prefix == route.prefix) {
            return false;
        }
    }
    im.routes.push_back(std::move(route));
    return true;
}

int RegServer::Port() const {
    return impl_->port;
}

bool RegServer::Listen(const ServerConfig& config, std::string& error) {
    Impl& im = *impl_;
    if (im.listening) {
        error = "already listening";
        return false;
    }
    im.config = config;
    if (!LoadServerTls(im.tls, config.certFile, config.keyFile, error)) {
        return false;
    }
    auto acceptor = BindListener(im.io, config, error);
    if (!acceptor) {
        return false;
    }
    boost::system::error_code ec;
    // Reading the bound port matters for port 0, where the system picks one.
    im.port = acceptor->local_endpoint(ec).port();
    im.acceptor.emplace(std::move(*acceptor));
    im.handshakeLog.emplace(im.log, config.handshakeLogsPerMinute, config.handshakeLogWindow);
    im.listening = true;
    return true;
}

bool RegServer::Serve(MachineStore& store, std::string& error) {
    Impl& im = *impl_;
    if (!im.listening || im.serving) {
        error = im.serving ? "already serving" : "not listening";
        return false;
    }
    im.store = &store;
    im.limiter = std::make_unique<RateLimiter>(im.config.rateBurst, im.config.rateEvery);
    // The store thread has one worker, so the form queue and expiry never run store calls at the
    // same time.
    im.storeThread.emplace(1);
    im.caps.emplace(
        RegistrationLimits{im.config.maxRegistrationsPerAddress, im.config.maxRegistrations},
        store);
    im.forms.emplace(*im.storeThread, store, im.log, &*im.caps);
    im.expiry.emplace(im.io, *im.storeThread, store, im.log, im.config.expireAfter,
                      im.config.expireEvery);
    // After an expiry, the caps are recounted from the store on the store thread.
    im.expiry->OnExpired([&im] { im.caps->Resync(*im.store); });
    im.acceptRetry.emplace(im.io);
    // Every connection is a descriptor: the cap stays below what the process may open.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < im.config.maxConnections + 64) {
        // Keeps 64 descriptors spare, or half the limit when it is 128 or less, e.g. a limit of
        // 1024 allows 960 connections.
        const std::size_t fit = files.rlim_cur > 128 ? files.rlim_cur - 64 : files.rlim_cur / 2;
        im.log.Write("at most " + std::to_string(fit) + " connections (open-file limit " +
                     std::to_string(files.rlim_cur) + ")");
        im.config.maxConnections = fit;
    }
    im.serving = true;
    im.Accept();
    im.expiry->Start();
    const std::size_t n = im.config.threads > 0
                              ? im.config.threads
                              : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
        im.threads.emplace_back([&im] {
            for (;;) {
                // An exception from a handler is logged and the thread re-enters run. It returns
                // only once io is stopped or out of work.
                try {
                    im.io.run();
                    return;
                } catch (const std::exception& e) {
                    im.log.Write(std::string("event loop: ") + e.what());
                }
            }
        });
    }
    return true;
}

bool RegServer::Start(const ServerConfig& config, std::string& error) {
    if (!impl_->store) {
        error = "no store";
        return false;
    }
    return Listen(config, error) && Serve(*impl_->store, error);
}

void RegServer::Stop() {
    Impl& im = *impl_;
    if (!im.serving) {
        if (im.acceptor) {
            boost::system::error_code ignored;
            im.acceptor->close(ignored);
        }
        return;
    }
    im.serving = false;
    std::vector<std::shared_ptr<HttpsConnection>> unserved;
    {
        const std::lock_guard lock(im.connMutex);
        im.stopping = true;
        for (auto& [id, entry] : im.connections) {
            if (!entry.served) {
                if (auto s = entry.session.lock()) {
                    unserved.push_back(std::move(s));
                }
            }
        }
    }
    // The acceptor and timers are closed through the loop, because Asio objects are not safe to
    // use from two threads at once.
    asio::post(im.io, [&im] {
        boost::system::error_code ignored;
        im.acceptor->close(ignored);
        if (im.expiry) {
            im.expiry->Cancel();
        }
        if (im.acceptRetry) {
            im.acceptRetry->cancel();
        }
    });
    for (auto& s : unserved) {
        s->Shed("the server is stopping");
    }
    unserved.clear();
    {
        // Requests being answered finish; bounded by their own deadlines.
        std::unique_lock lock(im.connMutex);
        // The wait ends early when Forget empties the table, otherwise after the connection
        // deadline plus the I/O timeout.
        im.connGone.wait_for(lock, im.config.connectionDeadline + im.config.ioTimeout,
                             [&] { return im.connections.empty(); });
    }
    // Stopping io makes each loop thread's run return, so the joins below finish.
    im.io.stop();
    for (std::thread& t : im.threads) {
        t.join();
    }
    im.threads.clear();
    if (im.storeThread) {
        // Joining the pool waits for store work that is already queued.
        im.storeThread->join();
    }
}

}  // namespace vantoro::regserver
