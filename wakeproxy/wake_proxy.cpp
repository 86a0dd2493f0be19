#include "wakeproxy/wake_proxy.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <map>
#include <memory>

#include "wakeproxy/log.h"
#include "wakeproxy/magic_packet.h"

namespace vantoro::proxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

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

// One armed computer: its own socket towards the server, so the server's wake comes
// back through the router's mapping of exactly this keep-alive path.
struct Arming {
    Arming(asio::io_context& io, ArmRequest r) : socket(io), timer(io), request(std::move(r)) {}
    udp::socket socket;
    asio::steady_timer timer;
    ArmRequest request;
    std::array<std::uint8_t, 512> buffer{};
    udp::endpoint from;
    std::uint64_t sent = 0;
    std::uint64_t acks = 0;
    std::chrono::steady_clock::time_point lastAck;
    std::chrono::steady_clock::time_point armedAt;
    bool ackMissing = false;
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
          signals_(io, SIGTERM, SIGINT) {}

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
        signals_.async_wait([this](const boost::system::error_code&, int signal) {
            log_("stopping on signal " + std::to_string(signal));
            io_.stop();
        });
        ReceiveControl();
        return true;
    }

  private:
    void ReceiveControl() {
        control_.async_receive_from(
            asio::buffer(controlBuffer_), controlFrom_,
            [this](const boost::system::error_code& error, std::size_t size) {
                if (error == asio::error::operation_aborted) return;
                if (!error) HandleControl(std::span(controlBuffer_.data(), size));
                ReceiveControl();
            });
    }

    void HandleControl(std::span<const std::uint8_t> datagram) {
        const std::string peer = ToText(FromAsio(controlFrom_));
        const auto opened = OpenMessage(options_.key, datagram);
        if (!opened || (static_cast<std::uint8_t>(opened->message.type) & kReplyBit) != 0) {
            log_("refused a message from " + peer + ": forged or not sealed with the key");
            return;
        }
        const Verdict verdict = guard_.Check(opened->nonce, opened->message.timestamp, Now());
        if (verdict != Verdict::Accepted) {
            log_(std::string("refused a message from ") + peer + ": " + VerdictText(verdict));
            return;
        }
        std::vector<std::uint8_t> body;
        MessageType replyType = MessageType::HelloReply;
        switch (opened->message.type) {
            case MessageType::Hello:
                log_("hello from " + peer);
                break;
            case MessageType::Arm:
                replyType = MessageType::ArmReply;
                body.push_back(Arm(opened->message.body, peer));
                break;
            case MessageType::Status:
                replyType = MessageType::StatusReply;
                body.push_back(Status(opened->message.body, peer));
                break;
            default:
                return;
        }
        Message reply;
        reply.type = replyType;
        reply.timestamp = Now();
        reply.inReplyTo = opened->nonce;
        reply.body = std::move(body);
        const auto sealed = SealMessage(options_.key, reply);
        if (!sealed) {
            log_("cannot seal a reply: the cipher failed");
            return;
        }
        boost::system::error_code error;
        control_.send_to(asio::buffer(sealed->datagram), controlFrom_, 0, error);
    }

    std::uint8_t Arm(std::span<const std::uint8_t> body, const std::string& peer) {
        auto request = DecodeArm(body);
        if (!request) {
            log_("refused an arming from " + peer + ": malformed");
            return kArmRefused;
        }
        const Mac mac = request->mac;
        if (!armings_.contains(mac) && armings_.size() >= options_.maxArmings) {
            log_("refused an arming of " + ToText(mac) + " from " + peer + ": already " +
                 std::to_string(armings_.size()) + " computers armed");
            return kArmRefused;
        }
        End(mac, "replaced by a new arming");
        auto arming = std::make_shared<Arming>(io_, std::move(*request));
        boost::system::error_code error;
        arming->socket.open(udp::v4(), error);
        if (!error) arming->socket.bind(udp::endpoint(udp::v4(), 0), error);
        if (error) {
            log_("cannot open a socket for " + ToText(mac) + ": " + error.message());
            return kArmRefused;
        }
        arming->armedAt = std::chrono::steady_clock::now();
        arming->lastAck = arming->armedAt;
        armings_[mac] = arming;
        log_("armed " + ToText(mac) + " from " + peer + ": keep-alive to " +
             ToText(arming->request.server) + " from port " +
             std::to_string(arming->socket.local_endpoint().port()) + ", " +
             std::to_string(arming->request.blob.size()) + "-byte blob, acknowledgement " +
             (arming->request.ack ? "expected" : "not expected"));
        ReceiveServer(arming);
        SendKeepAlive(arming);
        return kArmAccepted;
    }

    std::uint8_t Status(std::span<const std::uint8_t> body, const std::string& peer) {
        if (body.size() != 7 || body[6] > 1) {
            log_("refused a status question from " + peer + ": malformed");
            return kWakeNothing;
        }
        Mac mac{};
        std::copy_n(body.begin(), 6, mac.begin());
        const auto found = armings_.find(mac);
        const bool woken = found != armings_.end() && found->second->woken;
        log_("status of " + ToText(mac) + " asked by " + peer + ": " +
             (woken ? "woken by the server" : "nothing seen"));
        if (woken) {
            End(mac, "the wake was reported");
        } else if (body[6] == kStatusEndsArming) {
            End(mac, "the computer is awake again");
        }
        return woken ? kWakeByServer : kWakeNothing;
    }

    void End(const Mac& mac, const std::string& why) {
        const auto found = armings_.find(mac);
        if (found == armings_.end()) return;
        boost::system::error_code ignored;
        found->second->timer.cancel();
        found->second->socket.close(ignored);
        log_("arming of " + ToText(mac) + " ended: " + why + " (" +
             std::to_string(found->second->sent) + " keep-alives sent, " +
             std::to_string(found->second->acks) + " acknowledged)");
        armings_.erase(found);
    }

    void SendKeepAlive(const std::shared_ptr<Arming>& arming) {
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
        arming->timer.expires_after(options_.keepAliveInterval);
        std::weak_ptr<Arming> weak = arming;
        arming->timer.async_wait([this, weak](const boost::system::error_code& timerError) {
            const auto alive = weak.lock();
            if (!timerError && alive) SendKeepAlive(alive);
        });
    }

    void ReceiveServer(const std::shared_ptr<Arming>& arming) {
        std::weak_ptr<Arming> weak = arming;
        arming->socket.async_receive_from(
            asio::buffer(arming->buffer), arming->from,
            [this, weak](const boost::system::error_code& error, std::size_t size) {
                const auto alive = weak.lock();
                if (!alive || error == asio::error::operation_aborted || !alive->socket.is_open()) {
                    return;
                }
                if (!error) HandleServer(*alive, std::span(alive->buffer.data(), size));
                ReceiveServer(alive);
            });
    }

    void HandleServer(Arming& arming, std::span<const std::uint8_t> datagram) {
        const std::string mac = ToText(arming.request.mac);
        // Only the server the computer registered with may acknowledge or wake it.
        if (FromAsio(arming.from) != arming.request.server) {
            log_("ignored a datagram for " + mac + " from " + ToText(FromAsio(arming.from)) +
                 ", not the server");
            return;
        }
        if (EqualInConstantTime(datagram, arming.request.wake)) {
            log_("wake pattern for " + mac + " received from " + ToText(arming.request.server));
            if (arming.woken) {
                log_("magic packet for " + mac + " already sent for this arming");
                return;
            }
            arming.woken = true;
            SendMagicPacket(io_, route_, arming.request.mac, log_);
            return;
        }
        if (arming.request.ack && EqualInConstantTime(datagram, *arming.request.ack)) {
            arming.lastAck = std::chrono::steady_clock::now();
            if (++arming.acks == 1) {
                log_("keep-alives for " + mac + " acknowledged by the server");
            } else if (arming.ackMissing) {
                log_("acknowledgements for " + mac + " are back");
            }
            arming.ackMissing = false;
            return;
        }
        log_("ignored a " + std::to_string(datagram.size()) + "-byte datagram for " + mac +
             " from the server: neither its wake nor its acknowledgement pattern");
    }

    asio::io_context& io_;
    const DaemonOptions& options_;
    const WakeRoute route_;
    Logger& log_;
    udp::socket control_;
    asio::signal_set signals_;
    std::array<std::uint8_t, 2048> controlBuffer_{};
    udp::endpoint controlFrom_;
    ReplayGuard guard_;
    std::map<Mac, std::shared_ptr<Arming>> armings_;
};

}  // namespace

int RunWakeProxy(const DaemonOptions& options, std::ostream& out) {
    Logger log(out);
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
