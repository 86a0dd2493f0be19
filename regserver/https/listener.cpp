/*
 * Binds the listening socket, maps peers to per-source keys, and runs the accept loop over the
 * connection table. Accept chains itself after each success and backs off for 100 ms after a
 * failure. Admit applies the total and per-source caps under connMutex and may shed a connection
 * that has not received its request. Forget and MarkServed update the same table as connections
 * end or get their request.
 */
#include "regserver/https/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "regserver/core/formats.h"
#include "regserver/https/connection.h"
#include "regserver/https/server_state.h"

namespace vantoro::regserver {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

std::optional<tcp::acceptor> BindListener(asio::io_context& io, const ServerConfig& config,
                                          std::string& error) {
    // IPv6 literals are bracketed for messages, e.g. host ::1 with port 443 gives [::1]:443.
    const std::string where =
        (config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host) + ":" +
        std::to_string(config.port);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    // A literal address is used directly. Anything else is resolved as a passive lookup, and the
    // first result is taken.
    const auto address = asio::ip::make_address(config.host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(config.port));
    } else {
        tcp::resolver resolver(io);
        const auto results =
            resolver.resolve(config.host, std::to_string(config.port), tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            error = "cannot listen on " + where + ": " +
                    (ec ? ec.message() : std::string("no address"));
            return std::nullopt;
        }
        endpoint = results.begin()->endpoint();
    }
    tcp::acceptor acceptor(io);
    // SO_REUSEADDR only: a second server must fail to bind, not share the port.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        // A backlog of zero or less uses the system maximum, but at least 511.
        acceptor.listen(config.backlog > 0 ? config.backlog : std::max(511, SOMAXCONN), ec);
    }
    const bool ok = !ec;
    if (!ok) {
        error = "cannot listen on " + where + ": " + ec.message();
        if (ec == boost::system::errc::permission_denied) {
            error += " (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
        }
        return std::nullopt;
    }
    return acceptor;
}

std::string SourceKey(const asio::ip::address& a) {
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        auto bytes = a.to_v6().to_bytes();
        // Zeroing the last eight bytes keeps the /64 prefix, so 2001:db8::1 and 2001:db8::2 share
        // one key. V4-mapped addresses skip this and are counted as plain IPv4.
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return a.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                     : a.to_string();
}

void RegServer::Impl::Accept() {
    acceptor->async_accept(
        asio::make_strand(io), [this](const boost::system::error_code& ec, tcp::socket socket) {
            // A closed acceptor ends the loop whatever the error is, as after Stop().
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
                return;
            }
            if (!ec) {
                Admit(std::move(socket));
                // Re-arming only after Admit returns keeps a single accept outstanding, so
                // admissions from this loop run one at a time.
                Accept();
                return;
            }
            // Out of descriptors or memory: the backlog holds the clients while a moment
            // passes, instead of the loop spinning on the same failure.
            if (!acceptPaused) {
                log.Write("accept failed: " + ec.message() + "; pausing accepts briefly");
            }
            acceptPaused = true;
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](const boost::system::error_code& waited) {
                // A cancelled retry timer (as at stop) does not restart accepting.
                if (!waited) {
                    acceptPaused = false;
                    Accept();
                }
            });
        });
}

void RegServer::Impl::Admit(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
        return;  // gone already
    }
    const std::string peer = EndpointText(remote);
    const std::string source = SourceKey(remote.address());
    std::shared_ptr<HttpsConnection> session;
    std::shared_ptr<HttpsConnection> victim;
    const char* why = nullptr;
    {
        const std::lock_guard lock(connMutex);
        // Once Stop has set stopping, new sockets are dropped, so its wait for the table to empty
        // can finish.
        if (stopping) {
            return;
        }
        // operator[] creates a zero count for an unseen source; that count is erased below if the
        // connection is refused.
        const bool sourceFull = perSource[source] >= config.maxPerSource;
        const bool allFull = connections.size() >= config.maxConnections;
        if (sourceFull || allFull) {
            // The oldest connection still waiting for its request goes first (of the same
            // source when that source is at its cap).
            for (auto& [cid, entry] : connections) {
                // Entries whose session has already expired are passed over without being marked.
                if (!entry.served && (!sourceFull || entry.source == source)) {
                    victim = entry.session.lock();
                    if (victim) {
                        entry.served = true;  // not picked twice
                        break;
                    }
                }
            }
            why = sourceFull ? "shed for a newer connection from the same address"
                             : "shed for a newer connection (too many open)";
            if (!victim) {
                if (perSource[source] == 0) {
                    perSource.erase(source);
                }
                log.Write(peer + " connection refused: " +
                          (sourceFull ? "too many from this address" : "too many open"));
                return;  // the socket closes here
            }
        }
        const std::uint64_t id = nextId++;
        // The id comes from a counter read under the lock, so each table key is unique.
        session = std::make_shared<HttpsConnection>(*this, std::move(socket), id, peer, source);
        connections.emplace(id, Entry{session, source, false});
        ++perSource[source];
    }
    // The new entry is counted before the victim leaves the table, so the total can exceed the cap
    // by one for a while.
    if (victim) {
        victim->Shed(why);
    }
    session->Start();
}

void RegServer::Impl::Forget(std::uint64_t id) {
    bool idle = false;
    {
        const std::lock_guard lock(connMutex);
        const auto it = connections.find(id);
        if (it == connections.end()) {
            return;
        }
        const auto count = perSource.find(it->second.source);
        // A count that drops to zero is erased, so perSource holds only sources with open
        // connections.
        if (count != perSource.end() && --count->second == 0) {
            perSource.erase(count);
        }
        connections.erase(it);
        // Wakes Stop, which waits for the table to empty.
        connGone.notify_all();
        idle = connections.empty();
    }
    if (idle) {
        // The trim runs outside the lock, once the last connection has gone.
        memory.AllClosed();
    }
}

void RegServer::Impl::MarkServed(std::uint64_t id) {
    const std::lock_guard lock(connMutex);
    const auto it = connections.find(id);
    if (it != connections.end()) {
        // A served connection is no longer a candidate for shedding in Admit or Stop.
        it->second.served = true;
    }
}

}  // namespace vantoro::regserver
