/*
 * Drives one HTTPS connection through the TLS handshake, piecewise reading, judging the header,
 * handing the whole request on, and writing one answer or a chunked stream. Every asynchronous
 * step captures a shared_ptr to the connection, so it lives until its last callback returns. Each
 * callback first checks closed_, because the timer or Shed can close the connection while an
 * operation is pending. A routed request goes to its handler; any other goes through the limiter
 * to the form queue. In both cases the answer is posted back to the stream's executor before it is
 * written.
 */
#include "regserver/https/connection.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <climits>
#include <cstdint>

#include "regserver/https/server_state.h"
#include "regserver/registrations/registration_handler.h"

namespace vantoro::regserver {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

HttpsConnection::HttpsConnection(RegServer::Impl& server, tcp::socket socket, std::uint64_t id,
                                 std::string peer, std::string source)
    : server_(server),
      stream_(std::move(socket), server.tls),
      timer_(stream_.get_executor()),
      id_(id),
      peer_(std::move(peer)),
      source_(std::move(source)),
      deadline_(Clock::now() + server.config.connectionDeadline),
      buffer_(server.config.maxConnectionBytes) {
    parser_.emplace();
    // The body's limit is set once the header says whose it is.
    parser_->body_limit(boost::none);
    // Beast takes the header limit as a 32-bit value, so the connection's byte bound is clamped to
    // UINT32_MAX. For example, a 65536-byte bound passes through unchanged.
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(server.config.maxConnectionBytes, UINT32_MAX)));
}

HttpsConnection::~HttpsConnection() {
    // This runs only once the last captured shared_ptr is released, which is after the final
    // callback has returned.
    server_.Forget(id_);
}

void HttpsConnection::Start() {
    // The handshake has to run on the stream's executor; dispatch lets it run inline if the caller
    // is already there.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Handshake(); });
}

void HttpsConnection::Shed(const char* why) {
    // Shed may be called from any thread, so served_ is read only after posting to the executor. A
    // connection whose request has arrived whole is left to finish its answer.
    asio::post(stream_.get_executor(), [self = shared_from_this(), why] {
        if (!self->served_) {
            self->Cut(why);
        }
    });
}

void HttpsConnection::Arm() {
    const auto idle = Clock::now() + server_.config.ioTimeout;
    // The timer fires at the earlier of the silence bound and the deadline. For example, with a 10
    // s ioTimeout and 3 s left before deadline_, it fires in 3 s.
    timer_.expires_at(std::min(idle, deadline_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->closed_) {
            return;
        }
        // An expiry in the future means Arm or AwaitAnswer set the timer again after this wait had
        // already completed successfully, so this wake-up is stale.
        if (self->timer_.expiry() > Clock::now()) {
            return;  // re-armed meanwhile
        }
        self->Cut(Clock::now() >= self->deadline_ ? "over the connection deadline"
                                                  : "silent for too long");
    });
}

void HttpsConnection::Cut(const char* why) {
    if (closed_) {
        return;
    }
    // Before the handshake completes, the peer is reported to handshakeLog rather than written to
    // the main log.
    if (handshaken_) {
        server_.log.Write(peer_ + " connection cut off: " + why);
    } else {
        // Silent or half-done handshakes come by the hundred in an attack.
        server_.handshakeLog->Failed(peer_, std::string("connection cut off: ") + why);
    }
    Close();
}

// The answer of a request being acted on has a generous bound of its own; a handler
// that never answers must not hold the connection for ever.
void HttpsConnection::AwaitAnswer() {
    // Changing the expiry cancels the pending Arm wait, whose handler then sees an error and
    // returns.
    timer_.expires_after(std::chrono::seconds(30));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // The expiry check ignores a wake-up that is stale because a later write set the timer
        // again.
        if (!ec && !self->closed_ && self->timer_.expiry() <= Clock::now()) {
            self->server_.log.Write(self->peer_ + " no answer within 30 s; connection closed");
            self->Close();
        }
    });
}

bool HttpsConnection::PeerGone() const {
    const int fd = fd_.load();
    // fd_ is -1 until OnWhole hands the request to a handler, and again after Close.
    if (fd < 0) {
        return true;
    }
    // A client that gave up has sent its FIN (maybe after a TLS close_notify still unread):
    // POLLRDHUP says so without reading anything.
    pollfd p{fd, POLLRDHUP, 0};
    // A zero timeout makes poll return at once. The connection counts as gone only when an event
    // is reported and it is hang-up, read hang-up or error.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void HttpsConnection::Close() {
    if (closed_) {
        return;
    }
    // Setting closed_ first makes Close idempotent, and pending callbacks return on it.
    closed_ = true;
    // Clearing fd_ before closing makes a PeerGone on another thread report the peer gone instead
    // of polling a descriptor that is being closed.
    fd_.store(-1);
    timer_.cancel();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void HttpsConnection::Handshake() {
    Arm();
    stream_.async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->closed_) {
                return;
            }
            if (ec) {
                // These three codes mean the client simply left; they are logged as such rather
                // than with the library's message.
                const bool gone = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                                  ec == asio::error::connection_reset;
                self->server_.handshakeLog->Failed(
                    self->peer_,
                    "TLS handshake failed: " +
                        (gone ? std::string("the client closed the connection") : ec.message()));
                self->Close();
                return;
            }
            self->handshaken_ = true;
            self->ReadMore();
        });
}

// One socket read at a time, each under the silence bound (a parser-driven read
// would wait for a whole header under one timer), fed to the parser by hand.

void HttpsConnection::ReadMore() {
    // buffer_ was built with maxConnectionBytes as its maximum size. received_ counts every byte
    // read, including bytes already consumed, so the total stays bounded even though consume frees
    // room in the buffer.
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0 || received_ >= server_.config.maxConnectionBytes) {
        Cut("sent more than the connection's byte bound");
        return;
    }
    Arm();
    // Each read asks for at most 4096 bytes, and the timer is re-armed before every read.
    stream_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(room, 4096)),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (self->closed_) {
                return;
            }
            if (ec) {
                self->Close();  // gone or cut short: nothing of it is acted on
                return;
            }
            self->buffer_.commit(n);
            self->received_ += n;
            self->Feed();
        });
}

void HttpsConnection::Feed() {
    for (;;) {
        boost::system::error_code ec;
        // put takes what it can parse, and leftover bytes stay in buffer_ for the next pass.
        // need_more means the message is not complete.
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            ReadMore();
            return;
        }
        // An oversized header is cut off without any answer.
        if (ec == http::error::header_limit) {
            Cut("sent more than the connection's byte bound");
            return;
        }
        if (ec == http::error::body_limit) {
            // The body limit is set only after the header has been judged. The method is logged as
            // POST, not read from the request.
            Respond(Answer{413, "Refused: body too large", {}}, "POST",
                    LoggedPath(parser_->get(), server_.routes));
            return;
        }
        if (ec) {
            // Placeholders stand in for the method and path because nothing parsed can be trusted
            // for the log.
            Respond(Answer{400, "Refused", {}}, "(unparsed)", "(unparsed)");
            return;
        }
        if (parser_->is_header_done() && !judged_) {
            // judged_ makes the header judged exactly once. A verdict carrying an answer refuses
            // the request before any of its body is read.
            judged_ = true;
            const auto& req = parser_->get();
            const Verdict verdict = Judge(req, server_.routes, server_.config);
            if (verdict.answer) {
                Respond(*verdict.answer, LoggedMethod(req), LoggedPath(req, server_.routes));
                return;
            }
            // A verdict without a route leaves route_ null, which sends the request down the
            // registration-form path in OnWhole.
            route_ = verdict.route;
            parser_->body_limit(verdict.bodyLimit);
            // Without eager mode, put stops after the header, and the body bytes already in the
            // buffer would wait for another pass.
            parser_->eager(true);
        }
        if (parser_->is_done()) {
            OnWhole();
            return;
        }
        // With bytes left in the buffer, the loop parses them again; with none left, it reads
        // more.
        if (buffer_.size() == 0) {
            ReadMore();
            return;
        }
    }
}

// The request arrived whole; it is acted on only if it did so in time.
void HttpsConnection::OnWhole() {
    if (Clock::now() >= deadline_) {
        Cut("over the connection deadline");
        return;
    }
    // served_ set here makes Shed leave the connection alone.
    served_ = true;
    // The silence timer is replaced by the 30 s bound on the handler's answer.
    AwaitAnswer();
    server_.MarkServed(id_);
    auto req = parser_->release();
    if (route_) {
        HttpRequest out;
        out.method = std::string(req.method_string());
        out.target = std::string(req.target());
        for (const auto& field : req) {
            out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        out.body = std::move(req.body());
        out.peer = peer_;
        // The descriptor is published only now, so the handler can call gone from its own thread
        // while it works.
        fd_.store(beast::get_lowest_layer(stream_).socket().native_handle());
        // A weak pointer keeps the gone check from holding the connection alive; an expired
        // connection counts as gone.
        out.gone = [weak = weak_from_this()] {
            const auto self = weak.lock();
            return !self || self->PeerGone();
        };
        // Only the route's prefix is logged, never the target the client sent.
        const std::string path = route_->prefix + "...";
        route_->handler(std::move(out), [self = shared_from_this(), path,
                                         method =
                                             std::string(req.method_string())](HttpResponse r) {
            Answer a{r.status, std::move(r.body), std::move(r.headers), std::move(r.contentType)};
            // The handler may answer from any thread, so the write is posted back to the stream's
            // executor.
            asio::post(self->stream_.get_executor(),
                       [self, a = std::move(a), method, path, more = std::move(r.more)]() mutable {
                           if (more) {
                               self->WriteStreamed(std::move(a), std::move(more));
                           } else {
                               self->Write(std::move(a), method, path, false);
                           }
                       });
        });
        return;
    }
    // The registration limiter counts requests per source address.
    if (server_.limiter && !server_.limiter->Allow(source_)) {
        Respond(Answer{429,
                       "Refused: too many registrations from this address; try later",
                       {{"Retry-After", "60"}}},
                "POST", std::string(kRegistrationPath));
        return;
    }
    // The store commits to disk: off the event loop, in one commit with the forms that
    // wait with it, and the answer comes back here.
    server_.forms->Submit(
        {std::move(req.body()), peer_, source_, [self = shared_from_this()](Answer a) {
             asio::post(self->stream_.get_executor(), [self, a = std::move(a)]() mutable {
                 self->Write(std::move(a), "POST", std::string(kRegistrationPath), false);
             });
         }});
}

void HttpsConnection::Respond(Answer a, const std::string& method, const std::string& path) {
    Write(std::move(a), method, path, true);
}

// Every refusal is logged with its answer; nothing a client chose is echoed.
void HttpsConnection::Write(Answer a, const std::string& method, const std::string& path,
                            bool logIt) {
    if (closed_) {
        return;
    }
    if (logIt && a.status >= 400) {
        server_.log.Write(peer_ + " " + method + " " + path + " -> " + std::to_string(a.status) +
                          " " + EscapeForLog(a.text));
    }
    // Writing the answer has the same bound as reading: a reader that never reads
    // holds no more than its deadline.
    deadline_ = std::max(deadline_, Clock::now() + server_.config.ioTimeout);
    Arm();
    response_ = MakeResponse(a);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec || self->closed_) {
                self->Close();
                return;
            }
            // After the answer is written, the TLS shutdown follows, and that ends the connection.
            self->Shutdown();
        });
}

// A long answer: the header, then each piece as a chunk once the one before is written.
// Each write has the silence bound; the wait for the next piece has the answer's bound.
void HttpsConnection::WriteStreamed(Answer head, BodyPieces more) {
    if (closed_) {
        return;
    }
    // A version of 11 means HTTP/1.1. The answer is chunked and keep-alive is off, so only one
    // request is served per connection.
    streamHead_ = {static_cast<http::status>(head.status), 11};
    streamHead_.set(http::field::content_type, head.contentType);
    for (const auto& [name, value] : head.headers) {
        streamHead_.insert(name, value);
    }
    streamHead_.keep_alive(false);
    streamHead_.chunked(true);
    // The serializer refers to streamHead_, a member, so the header stays alive during the
    // asynchronous write.
    streamSerializer_.emplace(streamHead_);
    deadline_ = std::max(deadline_, Clock::now() + server_.config.ioTimeout);
    Arm();
    http::async_write_header(
        stream_, *streamSerializer_,
        [self = shared_from_this(), first = std::move(head.text), more = std::move(more)](
            const boost::system::error_code& ec, std::size_t) mutable {
            if (ec || self->closed_) {
                self->Close();
                return;
            }
            // The head's text is written as the first piece.
            self->WritePiece(std::move(first), std::move(more));
        });
}

void HttpsConnection::WritePiece(std::string piece, BodyPieces more) {
    if (piece.empty()) {
        AskPiece(std::move(more));  // an empty chunk would end the body
        return;
    }
    // piece_ is a member so the chunk's buffer outlives the asynchronous write.
    piece_ = std::move(piece);
    deadline_ = std::max(deadline_, Clock::now() + server_.config.ioTimeout);
    Arm();
    asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)),
                      [self = shared_from_this(), more = std::move(more)](
                          const boost::system::error_code& ec, std::size_t) mutable {
                          if (ec || self->closed_) {
                              self->Close();
                              return;
                          }
                          self->AskPiece(std::move(more));
                      });
}

void HttpsConnection::AskPiece(BodyPieces more) {
    AwaitAnswer();
    // The function is called through a copy because the original is moved into its own callback.
    const BodyPieces ask = more;
    ask([self = shared_from_this(),
         more = std::move(more)](std::optional<std::string> piece) mutable {
        asio::post(self->stream_.get_executor(),
                   [self, more = std::move(more), piece = std::move(piece)]() mutable {
                       if (self->closed_) {
                           return;
                       }
                       if (piece) {
                           self->WritePiece(std::move(*piece), std::move(more));
                           return;
                       }
                       // A nullopt piece ends the body: the last chunk is written, then the
                       // shutdown.
                       self->deadline_ =
                           std::max(self->deadline_, Clock::now() + self->server_.config.ioTimeout);
                       self->Arm();
                       asio::async_write(self->stream_, http::make_chunk_last(),
                                         [self](const boost::system::error_code& ec, std::size_t) {
                                             if (ec || self->closed_) {
                                                 self->Close();
                                                 return;
                                             }
                                             self->Shutdown();
                                         });
                   });
    });
}

void HttpsConnection::Shutdown() {
    // The TLS shutdown is bounded by the timer too; whatever its result, Close follows.
    Arm();
    stream_.async_shutdown(
        [self = shared_from_this()](const boost::system::error_code&) { self->Close(); });
}

}  // namespace vantoro::regserver
