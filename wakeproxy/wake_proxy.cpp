/*
 * Runs the wake proxy on one asio io_context. Computers send sealed datagrams to a control socket.
 * Each datagram is opened by trying every configured key in turn and checked against replays, then
 * it is handled as Hello, Arm or Status. The state is saved, and only then is a reply sealed with
 * the same key sent back. Each arming owns a UDP port from which it sends the computer's blob to
 * its registration server at the keep-alive interval. A datagram from that server matching the
 * wake pattern triggers one magic packet, and one matching the acknowledgement pattern records
 * that the path is alive. Refusals of datagrams that anyone could send are rate-limited in the
 * log, and armings_ and the replay guard's nonces are written to the state folder after each
 * change.
 */
#include "wakeproxy/wake_proxy.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <map>
#include <memory>

#include "wakeproxy/log.h"
#include "wakeproxy/magic_packet.h"
#include "wakeproxy/state_file.h"

namespace vantoro::proxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Refusals of unauthenticated datagrams written per minute, at most.
constexpr std::uint32_t kRefusalLinesPerWindow = 10;
// The length of the window in which at most kRefusalLinesPerWindow refusal lines are written.
constexpr std::chrono::seconds kRefusalWindow{60};

// Returns Unix time in seconds from the wall clock. Message timestamps and the replay check use
// it, so it has to be comparable with the computers' clocks, which a steady clock would not be.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

udp::endpoint ToAsio(const Ipv4Endpoint& endpoint) {
    return {asio::ip::address_v4(endpoint.address), endpoint.port};
}

Ipv4Endpoint FromAsio(const udp::endpoint& endpoint) {
    Ipv4Endpoint out;
    out.address = endpoint.address().to_v4().to_bytes();
    out.port = endpoint.port();
    return out;
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// One armed computer: its own port towards the server, so the server's wake comes back
// through the router's mapping of exactly this keep-alive path. The port has two sockets:
// one connected to the server, which the kernel hands the server's datagrams alone, and one
// for everything else. A flood from anywhere else fills only the second one's queue, so it
// can neither push a wake out of the queue nor stand before it.
struct Arming {
    Arming(asio::io_context& io, ArmRequest r)
        : socket(io), server(io), timer(io), request(std::move(r)) {}
    udp::socket socket;  // sends the keep-alives; reads what others send to the port
    // Bound to the same port as socket and connected to the server; its receive loop reads the
    // server's datagrams.
    udp::socket server;
    asio::steady_timer timer;
    ArmRequest request;
    std::string keyName;  // the computer whose key made the arming; only it may change it
    std::array<std::uint8_t, 512> buffer{};
    // The sender of the datagram last received on socket, filled in by async_receive_from.
    udp::endpoint from;
    std::array<std::uint8_t, 512> serverBuffer{};
    std::uint64_t sent = 0;
    std::uint64_t acks = 0;
    // Starts equal to armedAt, so a missing acknowledgement is measured from the moment of arming.
    std::chrono::steady_clock::time_point lastAck;
    std::chrono::steady_clock::time_point armedAt;
    // Ensures the "no acknowledgement" line is logged once per gap, not on every keep-alive.
    bool ackMissing = false;
    // Set when the wake pattern arrives. A second wake pattern then sends no second packet, and
    // Status reports the wake. It is saved, so both survive a restart.
    bool woken = false;
};

class WakeProxy {
  public:
    WakeProxy(asio::io_context& io, const DaemonOptions& options, Logger& log)
        : io_(io),
          options_(options),
          route_{options.lanInterface, options.wakeAddress, options.wakePort},
          log_(log),
          control_(io),
          signals_(io, SIGTERM, SIGINT),
          hangup_(io, SIGHUP),
          refusals_(kRefusalLinesPerWindow, kRefusalWindow),
          refusalTimer_(io) {}

    // The order matters: the control socket is bound, the signals are watched, and the saved state
    // is resumed before any control message is read. A false return makes RunWakeProxy exit with
    // 1.
    bool Start() {
        boost::system::error_code error;
        const udp::endpoint local = ToAsio(options_.listen);
        control_.open(udp::v4(), error);
        if (!error) control_.bind(local, error);
        if (error) {
            log_("cannot listen on " + ToText(options_.listen) + ": " + error.message());
            return false;
        }
        log_("listening on " + ToText(FromAsio(control_.local_endpoint())) +
             (options_.lanInterface.empty() ? std::string()
                                            : ", LAN interface " + options_.lanInterface) +
             ", keep-alive every " + std::to_string(options_.keepAliveInterval.count()) + " ms");
        // Stopping io_ makes io.run return, and RunWakeProxy then returns 0. The error and the
        // wait are not renewed, so the first SIGTERM or SIGINT ends the run.
        signals_.async_wait([this](const boost::system::error_code&, int signal) {
            log_("stopping on signal " + std::to_string(signal));
            io_.stop();
        });
        WaitForHangup();
        if (!Resume()) {
            return false;
        }
        ReceiveControl();
        return true;
    }

  private:
    // Each async_wait handles a single signal, so the handler waits again after every SIGHUP. An
    // error, such as the wait being cancelled, ends the loop.
    void WaitForHangup() {
        hangup_.async_wait([this](const boost::system::error_code& error, int) {
            if (error) return;
            log_(log_.Reopen() ? "log reopened on SIGHUP" : "cannot reopen the log file on SIGHUP");
            WaitForHangup();
        });
    }

    // The armings and nonces of the last run, taken up again; the state is saved once at
    // once, so a folder that cannot be written stops the start rather than the first arming.
    bool Resume() {
        // With no state folder, nothing is loaded and Save does nothing.
        if (options_.stateDir.empty()) return true;
        std::string error;
        const auto state = LoadState(options_.stateDir, error);
        if (!state) {
            // A file that cannot be loaded does not stop the start. The Save below then replaces
            // it with the current, empty state.
            log_(error + "; starting without the saved armings");
        } else {
            // The nonces are remembered again, so a message accepted before the restart is still
            // refused if it is replayed after it.
            for (const auto& [nonce, timestamp] : state->nonces) guard_.Remember(nonce, timestamp);
            for (const SavedArming& saved : state->armings) {
                const std::string mac = ToText(saved.request.mac);
                if (!KeyNamed(saved.keyName)) {
                    log_("dropped the saved arming of " + mac + ": the key \"" + saved.keyName +
                         "\" is no longer in the key file");
                    continue;
                }
                // The saved port is asked for again. Open falls back to a new port when the saved
                // one cannot be bound, and logs a failure before returning null.
                auto arming = Open(saved.request, saved.keyName, saved.localPort);
                if (!arming) continue;
                arming->woken = saved.woken;
                log_("resumed the arming of " + mac + ": keep-alive to " +
                     ToText(arming->request.server) + " from port " +
                     std::to_string(arming->socket.local_endpoint().port()));
                StartKeepAlives(arming);
            }
        }
        if (!Save()) {
            log_("cannot keep armings in " + options_.stateDir);
            return false;
        }
        return true;
    }

    bool KeyNamed(const std::string& name) const {
        return std::ranges::any_of(options_.keys,
                                   [&](const NamedKey& k) { return k.name == name; });
    }

    // Takes a fresh snapshot of the replay guard's nonces and of every arming. The port is read
    // from the bound socket, so a fallback port chosen by Open is the one that gets saved.
    bool Save() {
        if (options_.stateDir.empty()) return true;
        SavedState state;
        state.nonces.assign(guard_.Seen().begin(), guard_.Seen().end());
        for (const auto& [mac, arming] : armings_) {
            state.armings.push_back({arming->keyName, arming->request,
                                     arming->socket.local_endpoint().port(), arming->woken});
        }
        std::string error;
        if (!SaveState(options_.stateDir, state, error)) {
            log_("cannot save the armings: " + error);
            return false;
        }
        return true;
    }

    // A refusal of a datagram anyone could have sent: within the budget it is written,
    // unflushed; beyond it only counted, and the count written when the window closes.
    void Refuse(const std::string& line) {
        std::uint64_t leftOut = 0;
        // leftOut carries a count that Take reports as not yet written, and it is logged before
        // the current line.
        const bool write = refusals_.Take(LogBudget::Clock::now(), leftOut);
        if (leftOut != 0) ReportLeftOut(leftOut);
        if (write) {
            log_.Unflushed(line);
        } else if (!refusalTimerSet_) {
            refusalTimerSet_ = true;
            refusalTimer_.expires_at(refusals_.WindowEnd());
            refusalTimer_.async_wait([this](const boost::system::error_code& error) {
                refusalTimerSet_ = false;
                if (error) return;
                const std::uint64_t held = refusals_.Close(LogBudget::Clock::now());
                if (held != 0) ReportLeftOut(held);
            });
        }
    }

    void ReportLeftOut(std::uint64_t count) {
        log_(std::to_string(count) + " more refused messages in the last " +
             std::to_string(kRefusalWindow.count()) + " s not logged one by one");
    }

    // Receives in a loop. operation_aborted means the socket was closed, so the loop stops; any
    // other error is skipped and the receive is posted again.
    void ReceiveControl() {
        control_.async_receive_from(
            asio::buffer(controlBuffer_), controlFrom_,
            [this](const boost::system::error_code& error, std::size_t size) {
                if (error == asio::error::operation_aborted) return;
                if (!error) HandleControl(std::span(controlBuffer_.data(), size));
                ReceiveControl();
            });
    }

    // Tries the keys in the order of the key file, and the first key that opens the datagram
    // identifies the computer. Every later check and the reply use that key's name and key.
    void HandleControl(std::span<const std::uint8_t> datagram) {
        const std::string peer = ToText(FromAsio(controlFrom_));
        std::optional<Opened> opened;
        const NamedKey* key = nullptr;
        for (const NamedKey& candidate : options_.keys) {
            opened = OpenMessage(candidate.key, datagram);
            if (opened) {
                key = &candidate;
                break;
            }
        }
        // A message with the reply bit set is something this proxy sends, never one it takes, so
        // it is refused like a forged one.
        if (!opened || (static_cast<std::uint8_t>(opened->message.type) & kReplyBit) != 0) {
            Refuse("refused a message from " + peer +
                   ": forged or not sealed with the key of any computer");
            return;
        }
        // The replay check runs only after authentication, against the current wall-clock time.
        // Any verdict other than Accepted is logged within the refusal budget and gets no reply.
        const Verdict verdict = guard_.Check(opened->nonce, opened->message.timestamp, Now());
        if (verdict != Verdict::Accepted) {
            Refuse(std::string("refused a message from ") + peer + ": " + VerdictText(verdict));
            return;
        }
        std::vector<std::uint8_t> body;
        MessageType replyType = MessageType::HelloReply;
        switch (opened->message.type) {
            case MessageType::Hello:
                log_("hello from " + peer + " (key \"" + key->name + "\")");
                break;
            case MessageType::Arm:
                replyType = MessageType::ArmReply;
                // The reply body is the single status byte that Arm returns.
                body.push_back(Arm(opened->message.body, peer, key->name));
                break;
            case MessageType::Status: {
                replyType = MessageType::StatusReply;
                const auto status = Status(opened->message.body, peer, key->name);
                // A refused status question gets no reply, but its nonce has already been
                // accepted, so the state is still saved.
                if (!status) {
                    Save();
                    return;
                }
                body.push_back(*status);
                break;
            }
            // Any other message type gets no reply and causes no save.
            default:
                return;
        }
        // The nonce and any change of arming are on disk before the computer hears of it.
        Save();
        Message reply;
        reply.type = replyType;
        reply.timestamp = Now();
        // inReplyTo carries the request's nonce, so the computer can match the reply to its own
        // message.
        reply.inReplyTo = opened->nonce;
        reply.body = std::move(body);
        const auto sealed = SealMessage(key->key, reply);
        if (!sealed) {
            log_("cannot seal a reply: the cipher failed");
            return;
        }
        boost::system::error_code error;
        // A send error is ignored and nothing is logged.
        control_.send_to(asio::buffer(sealed->datagram), controlFrom_, 0, error);
    }

    // The checks run in order: decode, then ownership by the same key, then the limit. The limit
    // counts only MACs not yet armed, so with maxArmings 256 and 256 armed, re-arming one of them
    // still passes while a 257th MAC is refused.
    std::uint8_t Arm(std::span<const std::uint8_t> body, const std::string& peer,
                     const std::string& keyName) {
        auto request = DecodeArm(body);
        if (!request) {
            log_("refused an arming from " + peer + ": malformed");
            return kArmRefused;
        }
        const Mac mac = request->mac;
        const auto existing = armings_.find(mac);
        if (existing != armings_.end() && existing->second->keyName != keyName) {
            log_("refused an arming of " + ToText(mac) + " from " + peer +
                 ": it is armed under \"" + existing->second->keyName + "\", not \"" + keyName +
                 "\"");
            return kArmRefused;
        }
        if (!armings_.contains(mac) && armings_.size() >= options_.maxArmings) {
            log_("refused an arming of " + ToText(mac) + " from " + peer + ": already " +
                 std::to_string(armings_.size()) + " computers armed");
            return kArmRefused;
        }
        // The old arming of this MAC is closed first, so the new one starts on a new port. If Open
        // then fails, the computer is left with no arming at all.
        End(mac, "replaced by a new arming");
        auto arming = Open(std::move(*request), keyName, 0);
        if (!arming) {
            return kArmRefused;
        }
        log_("armed " + ToText(mac) + " from " + peer + " (key \"" + keyName +
             "\"): keep-alive to " + ToText(arming->request.server) + " from port " +
             std::to_string(arming->socket.local_endpoint().port()) + ", " +
             std::to_string(arming->request.blob.size()) + "-byte blob, acknowledgement " +
             (arming->request.ack ? "expected" : "not expected"));
        StartKeepAlives(arming);
        return kArmAccepted;
    }

    // An arming with its socket, from `port` when it is not 0 (a resumed arming keeps its
    // port, so the router's mapping and the server's endpoint stay as they were).
    std::shared_ptr<Arming> Open(ArmRequest request, const std::string& keyName,
                                 std::uint16_t port) {
        // The MAC is copied before request is moved into the Arming.
        const Mac mac = request.mac;
        auto arming = std::make_shared<Arming>(io_, std::move(request));
        arming->keyName = keyName;
        boost::system::error_code error;
        arming->socket.open(udp::v4(), error);
        // SO_REUSEPORT must be set before the bind, or the server socket could not later bind the
        // same port.
        if (!error) arming->socket.set_option(ReusePort(true), error);
        if (!error && port != 0) {
            arming->socket.bind(udp::endpoint(udp::v4(), port), error);
            // When the saved port is taken, the error is cleared and a port chosen by the kernel
            // is used instead.
            if (error) {
                log_("cannot keep port " + std::to_string(port) + " for " + ToText(mac) + " (" +
                     error.message() + "); the server learns a new one from the keep-alives");
                error.clear();
                port = 0;
            }
        }
        if (!error && port == 0) arming->socket.bind(udp::endpoint(udp::v4(), 0), error);
        if (!error) {
            const auto local = arming->socket.local_endpoint();
            arming->server.open(udp::v4(), error);
            if (!error) arming->server.set_option(ReusePort(true), error);
            // The second socket binds the exact local endpoint of the first and then connects to
            // the arming's server.
            if (!error) arming->server.bind(local, error);
            if (!error) arming->server.connect(ToAsio(arming->request.server), error);
        }
        if (error) {
            log_("cannot open a socket for " + ToText(mac) + ": " + error.message());
            return nullptr;
        }
        arming->armedAt = std::chrono::steady_clock::now();
        arming->lastAck = arming->armedAt;
        // Any earlier entry for the MAC is replaced. This map holds the only shared_ptr that lasts
        // beyond the calling function.
        armings_[mac] = arming;
        return arming;
    }

    // Both receive loops are posted before the first keep-alive goes out.
    void StartKeepAlives(const std::shared_ptr<Arming>& arming) {
        ReceiveServer(arming);
        ReceiveOthers(arming);
        SendKeepAlive(arming);
    }

    // nullopt: refused, and no answer at all.
    std::optional<std::uint8_t> Status(std::span<const std::uint8_t> body, const std::string& peer,
                                       const std::string& keyName) {
        // The body must be a 6-byte MAC followed by one flag byte of 0 or 1. Anything else is
        // answered with kWakeNothing.
        if (body.size() != 7 || body[6] > 1) {
            log_("refused a status question from " + peer + ": malformed");
            return kWakeNothing;
        }
        Mac mac{};
        std::copy_n(body.begin(), 6, mac.begin());
        const auto found = armings_.find(mac);
        if (found != armings_.end() && found->second->keyName != keyName) {
            log_("refused a status question about " + ToText(mac) + " from " + peer +
                 ": it is armed under \"" + found->second->keyName + "\", not \"" + keyName + "\"");
            return std::nullopt;
        }
        // A MAC with no arming is answered as "nothing seen".
        const bool woken = found != armings_.end() && found->second->woken;
        log_("status of " + ToText(mac) + " asked by " + peer + ": " +
             (woken ? "woken by the server" : "nothing seen"));
        // Once a wake has been reported, the arming ends, so a later question about the same MAC
        // answers "nothing seen".
        if (woken) {
            End(mac, "the wake was reported");
        } else if (body[6] == kStatusEndsArming) {
            End(mac, "the computer is awake again");
        }
        return woken ? kWakeByServer : kWakeNothing;
    }

    // Cancels the timer and closes both sockets, so the pending handlers end with
    // operation_aborted or find the socket closed. Erasing the entry drops the map's shared_ptr,
    // after which the handlers' weak pointers find nothing.
    void End(const Mac& mac, const std::string& why) {
        const auto found = armings_.find(mac);
        if (found == armings_.end()) return;
        boost::system::error_code ignored;
        found->second->timer.cancel();
        found->second->socket.close(ignored);
        found->second->server.close(ignored);
        log_("arming of " + ToText(mac) + " ended: " + why + " (" +
             std::to_string(found->second->sent) + " keep-alives sent, " +
             std::to_string(found->second->acks) + " acknowledged)");
        armings_.erase(found);
    }

    void SendKeepAlive(const std::shared_ptr<Arming>& arming) {
        // An arming ended by End stops its keep-alive loop here.
        if (!arming->socket.is_open()) return;
        boost::system::error_code error;
        arming->socket.send_to(asio::buffer(arming->request.blob), ToAsio(arming->request.server),
                               0, error);
        if (error) {
            log_("keep-alive for " + ToText(arming->request.mac) + " failed: " + error.message());
        } else if (++arming->sent == 1) {
            log_("first keep-alive for " + ToText(arming->request.mac) + " sent to " +
                 ToText(arming->request.server));
        }
        // Two intervals without an acknowledgement: the server or the path has gone.
        const auto now = std::chrono::steady_clock::now();
        // Checked only for armings that expect an acknowledgement. With a 20 s interval, the line
        // is logged at the first keep-alive sent more than 40 s after the last acknowledgement.
        if (arming->request.ack && !arming->ackMissing &&
            now - arming->lastAck > 2 * options_.keepAliveInterval) {
            arming->ackMissing = true;
            log_("no acknowledgement for " + ToText(arming->request.mac) + " from " +
                 ToText(arming->request.server) + " for " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::seconds>(now - arming->lastAck)
                         .count()) +
                 " s");
        }
        // The next keep-alive is scheduled even after a failed send, so a passing network error
        // does not end the arming.
        arming->timer.expires_after(options_.keepAliveInterval);
        // The timer holds only a weak pointer, so an ended arming is not kept alive by its own
        // timer.
        std::weak_ptr<Arming> weak = arming;
        arming->timer.async_wait([this, weak](const boost::system::error_code& timerError) {
            const auto alive = weak.lock();
            if (!timerError && alive) SendKeepAlive(alive);
        });
    }

    void ReceiveServer(const std::shared_ptr<Arming>& arming) {
        std::weak_ptr<Arming> weak = arming;
        // A refused port (ICMP) ends a receive with an error: the next one waits again.
        arming->server.async_receive(
            asio::buffer(arming->serverBuffer),
            [this, weak](const boost::system::error_code& error, std::size_t size) {
                const auto alive = weak.lock();
                if (!alive || error == asio::error::operation_aborted || !alive->server.is_open()) {
                    return;
                }
                // Other errors, such as a refused port, skip handling, and the receive is posted
                // again.
                if (!error) {
                    HandleServer(*alive, alive->request.server,
                                 std::span(alive->serverBuffer.data(), size));
                }
                ReceiveServer(alive);
            });
    }

    void ReceiveOthers(const std::shared_ptr<Arming>& arming) {
        std::weak_ptr<Arming> weak = arming;
        // Reads whatever reaches the port on the unconnected socket, with its real sender, which
        // HandleServer checks against the server.
        arming->socket.async_receive_from(
            asio::buffer(arming->buffer), arming->from,
            [this, weak](const boost::system::error_code& error, std::size_t size) {
                const auto alive = weak.lock();
                if (!alive || error == asio::error::operation_aborted || !alive->socket.is_open()) {
                    return;
                }
                if (!error) {
                    HandleServer(*alive, FromAsio(alive->from),
                                 std::span(alive->buffer.data(), size));
                }
                ReceiveOthers(alive);
            });
    }

    // What anyone who knows or floods the port can send is written within the refusals'
    // budget, unflushed, as on the control port.
    void HandleServer(Arming& arming, const Ipv4Endpoint& from,
                      std::span<const std::uint8_t> datagram) {
        const std::string mac = ToText(arming.request.mac);
        // Only the server the computer registered with may acknowledge or wake it.
        if (from != arming.request.server) {
            Refuse("ignored a datagram for " + mac + " from " + ToText(from) + ", not the server");
            return;
        }
        // Both patterns are compared in constant time.
        if (EqualInConstantTime(datagram, arming.request.wake)) {
            if (arming.woken) {
                Refuse("wake pattern for " + mac + " received from " +
                       ToText(arming.request.server) + "; magic packet for " + mac +
                       " already sent for this arming");
                return;
            }
            // The packet first: nothing, not even the log, stands before the wake.
            arming.woken = true;
            SendMagicPacket(io_, route_, arming.request.mac, log_, [&] {
                log_("wake pattern for " + mac + " received from " + ToText(arming.request.server));
            });
            // Saves woken, so that after a restart the arming sends no second packet and Status
            // can still report the wake.
            Save();
            return;
        }
        if (arming.request.ack && EqualInConstantTime(datagram, *arming.request.ack)) {
            // Every acknowledgement resets the gap. Only the first one, or the first one after a
            // reported gap, is logged.
            arming.lastAck = std::chrono::steady_clock::now();
            if (++arming.acks == 1) {
                log_("keep-alives for " + mac + " acknowledged by the server");
            } else if (arming.ackMissing) {
                log_("acknowledgements for " + mac + " are back");
            }
            arming.ackMissing = false;
            return;
        }
        Refuse("ignored a " + std::to_string(datagram.size()) + "-byte datagram for " + mac +
               " from the server: neither its wake nor its acknowledgement pattern");
    }

    asio::io_context& io_;
    // Only a reference is kept, so the options must outlive the proxy; RunWakeProxy keeps both on
    // its own stack.
    const DaemonOptions& options_;
    const WakeRoute route_;
    Logger& log_;
    udp::socket control_;
    asio::signal_set signals_;
    asio::signal_set hangup_;
    LogBudget refusals_;
    asio::steady_timer refusalTimer_;
    bool refusalTimerSet_ = false;
    std::array<std::uint8_t, 2048> controlBuffer_{};
    udp::endpoint controlFrom_;
    ReplayGuard guard_;
    // Holds one arming per MAC. The map is ordered, so Save writes the armings in MAC order.
    std::map<Mac, std::shared_ptr<Arming>> armings_;
};

}  // namespace

// The logger writes to the log file when one is given, and to out otherwise. It is built outside
// the try block, so an exception thrown while running can still be logged. The function returns 0
// when io.run returns after a stop signal, and 1 when Start fails or an exception escapes.
int RunWakeProxy(const DaemonOptions& options, std::ostream& out) {
    std::optional<Logger> logger;
    if (options.logFile.empty()) {
        logger.emplace(out);
    } else {
        logger.emplace(options.logFile, out);
    }
    Logger& log = *logger;
    try {
        asio::io_context io;
        WakeProxy proxy(io, options, log);
        if (!proxy.Start()) {
            return 1;
        }
        io.run();
        return 0;
    } catch (const std::exception& error) {
        log(std::string("stopped: ") + error.what());
        return 1;
    }
}

}  // namespace vantoro::proxy
