// The UDP rendezvous: keep-alives in, acknowledgements and wakes out, on one socket of
// the server's event loop. The wire format is written down in docs/wake-protocol.md.
//
// Threading: the io_context may run on several threads. Start() before the loop serves
// anything; List(), Wake(), Counters() and Stop() may be called from any thread (the
// loop's or not): the socket, its timers and the table sit behind one lock. Wake()
// sends the first datagram at once; its repeats run on the io_context's timers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_protocol.h"
#include "regserver/store/machine_store.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct RendezvousConfig {
    UdpEndpoint listen{boost::asio::ip::make_address("127.0.0.1"),
                       wake::kServerPort};  // port 0: any
    // A machine is reachable while its latest valid keep-alive is younger than this.
    std::chrono::seconds reachableWindow{60};
    // Last-seen times reach the store at most this often (and on Stop()); endpoints
    // are written as soon as they change.
    std::chrono::seconds persistInterval{60};
    // A valid keep-alive from another address or port moves the machine's endpoint only
    // once the current endpoint has been silent this long: a replayed keep-alive (it
    // travels in the clear) cannot steal a live machine's acks and wakes, while a NAT that
    // remapped the machine still moves it within this window. Refused ones get no ack.
    std::chrono::seconds endpointTakeover{30};
    // A failed store write stays pending and is tried again this often.
    std::chrono::milliseconds writeRetry{2000};
    // Wake: the pattern goes out this many times, this far apart.
    int wakeRepeats = 3;
    std::chrono::milliseconds wakeSpacing{1000};
    // Seconds since 1970 for keep-alive times and reachability; empty: the system's
    // clock. Tests step a clock of their own instead of waiting for the real one.
    std::function<std::int64_t()> wallClock;
    // Endpoint moves and store write failures, one line each; empty: not logged.
    std::function<void(const std::string&)> log;
    // Told of each wake datagram that left (the wake history's proof); called under the
    // rendezvous's lock, so it must not call back into it. Empty: nobody is told.
    std::function<void(const std::string& id, const UdpEndpoint& to)> wakeSent;
    // Told of changes of a machine's reachability (times in milliseconds): its first
    // keep-alive after a silence, a registration, a withdrawal. A lapse into silence is
    // told once noticed (at the next keep-alive or change), timed when the window ran
    // out. Called out of the rendezvous's lock, on the thread that noticed (the loop's,
    // or the one changing the store): it must not wait for a disk. Empty: nobody is told.
    std::function<void(std::vector<ReachRecord> changes)> reachChanged;
    // Whether this server may act now (its lease among several servers runs): while it
    // may not, keep-alives get no ack and move no endpoint, and no wake leaves. Empty:
    // always.
    std::function<bool()> acting;
};

// One row of `vantoro-regserver list` and of the web console.
struct MachineStatus {
    std::string id;                       // raw bytes, as registered
    std::int64_t registeredAt = 0;        // seconds since 1970
    bool ack = false;                     // the registration carries an acknowledgement pattern
    std::optional<UdpEndpoint> endpoint;  // source of the latest valid keep-alive
    std::optional<std::int64_t> lastKeepAlive;  // its time, seconds since 1970
    bool reachable = false;
    // The keep-alive was received here, not read from the store (another server's).
    bool heardHere = false;
};

struct WakeOutcome {
    enum class Result { Sent, UnknownId, NotReachable, SendFailed };
    Result result = Result::SendFailed;
    std::optional<UdpEndpoint> to;              // where the wake went (Sent)
    std::optional<std::int64_t> secondsSilent;  // NotReachable: since the last valid
                                                // keep-alive; empty when there never was one
    // The line shown to the operator, e.g. "wake for ID sent to 203.0.113.1:40000 (3
    // datagrams, 1 s apart)" or "ID has sent no valid keep-alive for 312 s; it cannot be
    // reached".
    std::string message;
};

// One page of a long list of machines, in identifier order.
struct ListPage {
    std::vector<MachineStatus> machines;
    // Where the following page starts (the smallest identifier after this page's last);
    // none: this was the last page.
    std::optional<std::string> next;
};

// Where the page after `rows` (read with `limit`) starts; none when they were the last.
std::optional<std::string> NextPageFrom(const std::vector<StoredRegistration>& rows,
                                        std::size_t limit);

// What was received and what became of it, for the log and the benchmark.
struct RendezvousCounters {
    std::uint64_t valid = 0;
    std::uint64_t invalid = 0;  // bad layout or length, unknown ID, wrong pattern
    // Valid, but from a new source while the current endpoint is still alive.
    std::uint64_t takeoverRefused = 0;
    std::uint64_t endpointMoves = 0;
    std::uint64_t acksSent = 0;
    std::uint64_t wakesSent = 0;  // datagrams, repeats included
    std::uint64_t fenced = 0;     // dropped unread while the server may not act
};

// A wake's result as one word, as the wake history and the routed wakes keep it ("sent",
// "unknown", "unreachable", "failed"), and back.
const char* WakeResultWord(WakeOutcome::Result result);
WakeOutcome::Result WakeResultOf(std::string_view word);

// An identifier as the operator sees it: printable ASCII kept, any other byte (space and
// "%" included) as "%HH", so one ID is one word on a line.
std::string ShownId(std::string_view id);

class Rendezvous {
  public:
    // The store is read at Start() and told about endpoint and last-seen changes; it must
    // outlive this object. Its change notices keep the in-memory table in step.
    Rendezvous(boost::asio::io_context& io, MachineStore& store);
    ~Rendezvous();
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    // Loads the table and binds the socket; false with `error` filled when either fails.
    bool Start(const RendezvousConfig& config, std::string& error);
    UdpEndpoint LocalEndpoint() const;
    // Closes the socket, cancels pending wake repeats and writes last-seen times out.
    void Stop();

    // The whole table at once, sorted: for tests and benches. A list an operator asks for
    // goes a page at a time (Page), never holding the table.
    std::vector<MachineStatus> List();
    // At most `limit` machines from `from` on, in identifier order: the store's page (a
    // short read, never under this object's lock) and the table's state of each, under the
    // lock once. Rows withdrawn meanwhile are left out.
    ListPage Page(const std::string& from, std::size_t limit);
    // The table's state of each of `rows` still registered, in their order.
    std::vector<MachineStatus> Statuses(const std::vector<StoredRegistration>& rows);
    // One machine's row of List(); nullopt when it is not registered.
    std::optional<MachineStatus> Status(const std::string& id);
    WakeOutcome Wake(const std::string& id);
    RendezvousCounters Counters();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantoro::regserver
