// Wakes on several servers sharing one PostgreSQL. A machine's NAT lets in only datagrams
// from the address its keep-alives went to, so a wake must leave from the socket of the
// server that heard the machine last. Each server puts its name beside the endpoints and
// times it saves (seen_by); a wake asked for on another server becomes a row of
// wake_requests naming that server, announced on the channel vantoro_wakes. The named
// server takes the row (only before it expires), sends the wake as its own, writes down
// what became of it and announces that back; the asking server waits a bounded time.
//
// Notices on vantoro_wakes: "ask N TARGET" (row N is for server TARGET) and "done N ASKER".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

struct WakeRouterPorts {
    // This server's own table (the rendezvous).
    std::function<std::optional<MachineStatus>(const std::string& id)> status;
    // A wake for a requester kept in the wake history: `send` sends it from this server's
    // socket, or is an outcome decided before anything could be sent.
    using Send = std::function<WakeOutcome(const std::string& id)>;
    std::function<WakeOutcome(const std::string& id, const std::string& by, const std::string& who,
                              const Send& send)>
        record;
    Send sendHere;
    // Seconds since 1970; empty: the system's clock.
    std::function<std::int64_t()> wallClock;
    std::chrono::seconds reachableWindow{60};
    // How long the named server has to take a wake, and again to say how it went.
    std::chrono::milliseconds answerWithin{2000};
    std::function<void(const std::string&)> log;
};

// What the store says of one machine's latest keep-alive, as some server saved it.
struct SeenRow {
    std::optional<UdpEndpoint> endpoint;
    std::optional<std::int64_t> lastSeen;
    std::string seenBy;
};

// Folds `row` into this server's `status`: the fresher keep-alive wins, and reachability
// follows it. Returns the name of the server holding that keep-alive (`self`, another, or
// empty when nobody put a name down).
std::string MergeSeen(MachineStatus& status, const std::optional<SeenRow>& row,
                      const std::string& self, std::int64_t now, std::chrono::seconds window);

// A name for this server among the others: random, then its UDP endpoint for the reader.
std::string MakeServerName(const UdpEndpoint& udp);

class WakeRouter {
  public:
    // Its own connection to `conninfo`; nullptr with `error` filled.
    static std::unique_ptr<WakeRouter> Open(const std::string& conninfo, std::string name,
                                            WakeRouterPorts ports, std::string& error);
    ~WakeRouter();
    WakeRouter(const WakeRouter&) = delete;
    WakeRouter& operator=(const WakeRouter&) = delete;

    const std::string& Name() const;
    // A page of this server's table (`page`, read from `rows`, both in identifier order)
    // with what the others saved in those rows: each machine as its freshest keep-alive
    // has it.
    void MergeStored(std::vector<MachineStatus>& page,
                     const std::vector<StoredRegistration>& rows) const;
    // Sends the wake from here, or has the server holding the freshest endpoint send it.
    WakeOutcome Wake(const std::string& id, const std::string& by, const std::string& who);
    // PgStore's wake notice; returns at once.
    void Notice(const std::string& payload);
    // Ends the thread that serves other servers' requests.
    void Stop();

    struct Impl;
    explicit WakeRouter(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro::regserver
