/*
 * Serves HTTPS with one request and one answer per connection. Requests go either to a fixed
 * registration path, whose form is acted on through RegistrationStore on a single store thread, or
 * to prefix routes whose handlers answer asynchronously. RegServer::Impl owns the TLS context,
 * event loop, acceptor and the table of open connections. Accept passes each socket to Admit,
 * which enforces the total and per-source caps by shedding the oldest connection still waiting for
 * its request. Each HttpsConnection then handshakes, feeds bytes to a parser by hand, lets Judge
 * refuse on the header alone, and writes one answer before closing. Listen must come before Serve
 * (Start does both), and Stop sheds unserved connections, waits for the rest and joins every
 * thread. AnswerRawRequest runs the same judging and form handling over a buffer, with no socket.
 */
#include "regserver/server.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>

#include "regserver/form.h"

namespace vantoro::regserver {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::string_body>;

// Compared with the query stripped off; AddRoute refuses any route prefix that is itself a prefix
// of this path, so no route can capture it.
constexpr std::string_view kPath = "/wowinfo.php";

// Defaults to 200 with text/plain; `headers` are added to the response as given.
struct Answer {
    int status = 200;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "text/plain";
};

// What the header alone decides: an answer at once, or the body to read and for whom.
struct Verdict {
    // When set, the request is answered without reading its body; otherwise `route` and
    // `bodyLimit` say how the body is read.
    std::optional<Answer> answer;
    const Route* route = nullptr;  // null: the registration path
    std::size_t bodyLimit = 0;
};

// Parameters after ';' are ignored, and the client's bytes are lowercased before comparing with
// the lowercase constant. So "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches, while
// "application/x-www-form-urlencoded ;x" does not, because its type part is one byte longer.
bool IsFormContentType(std::string_view value) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    const std::string_view type = value.substr(0, value.find(';'));
    return type.size() == kForm.size() &&
           std::equal(type.begin(), type.end(), kForm.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Counts repeats of one header: two Content-Length lines give 2.
std::size_t CountField(const Parser::value_type& req, http::field f) {
    const auto range = req.equal_range(f);
    return static_cast<std::size_t>(std::distance(range.first, range.second));
}

// The method as logged: only names of HTTP's own, nothing a client made up.
std::string LoggedMethod(const Parser::value_type& req) {
    // Unknown verbs are logged as a fixed placeholder, so a client's own method text never reaches
    // the log.
    return req.method() == http::verb::unknown ? std::string("(other method)")
                                               : std::string(req.method_string());
}

// For example "/wowinfo.php?x=1" becomes "/wowinfo.php".
std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Every refusal that needs no body is made here, before a byte of it is read.
Verdict Judge(const Parser::value_type& req, const std::vector<Route>& routes,
              const ServerConfig& config) {
    const std::string_view target(req.target().data(), req.target().size());
    const Route* route = nullptr;
    // Routes match on the raw target, query included; when several prefixes match, the last one in
    // the list wins.
    for (const Route& r : routes) {
        if (target.starts_with(r.prefix)) {
            route = &r;
        }
    }
    // Tested before any path, so no route ever sees an unknown verb.
    if (req.method() == http::verb::unknown) {
        return {Answer{400, "Refused", {}}};
    }
    if (!route && PathOf(target) != kPath) {
        return {Answer{404, "Not found", {}}};
    }
    const std::string method(req.method_string());
    if (!route && req.method() != http::verb::post) {
        return {Answer{405, "Refused: only POST", {{"Allow", "POST"}}}};
    }
    // The Allow header lists the route's methods, e.g. "GET, POST".
    if (route &&
        std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end()) {
        std::string allow;
        for (const std::string& m : route->methods) {
            allow += (allow.empty() ? "" : ", ") + m;
        }
        return {Answer{405, "Refused: method not allowed", {{"Allow", allow}}}};
    }
    // The client never compresses nor chunks; a decoder here would only serve a bomb.
    if (CountField(req, http::field::content_encoding) > 0) {
        return {Answer{415, "Refused: no Content-Encoding is accepted", {}}};
    }
    if (CountField(req, http::field::transfer_encoding) > 0) {
        return {Answer{501, "Refused: no Transfer-Encoding is accepted", {}}};
    }
    // GET and HEAD may omit Content-Length; every other method must send exactly one.
    const std::size_t lengths = CountField(req, http::field::content_length);
    if (lengths > 1) {
        return {Answer{400, "Refused: duplicate Content-Length", {}}};
    }
    const bool bodyless = req.method() == http::verb::get || req.method() == http::verb::head;
    if (lengths == 0 && !bodyless) {
        return {Answer{411, "Refused: Content-Length required", {}}};
    }
    const std::size_t limit = route ? route->maxBody : config.maxBody;
    std::uint64_t length = 0;
    if (lengths == 1) {
        const auto text = req[http::field::content_length];
        // from_chars rejects signs, spaces and trailing bytes. "12 " gives 400, while a value too
        // large for 64 bits, such as "99999999999999999999", gives 413 as too large.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec != std::errc() || end != text.data() + text.size()) {
            return {Answer{ec == std::errc::result_out_of_range ? 413 : 400,
                           ec == std::errc::result_out_of_range ? "Refused: body too large"
                                                                : "Refused: bad Content-Length",
                           {}}};
        }
    }
    // The limit is the route's own or, for the registration path, config.maxBody.
    if (length > limit) {
        return {Answer{413, "Refused: body too large", {}}};
    }
    // Only the registration path is held to the form content type; route handlers get the body
    // untouched.
    if (!route && !IsFormContentType(req[http::field::content_type])) {
        return {Answer{415, "Refused: Content-Type must be application/x-www-form-urlencoded", {}}};
    }
    return {std::nullopt, route, limit};
}

// The registration path's answer to a whole body; store work happens here.
Answer HandleForm(std::string_view body, const std::string& peer, RegistrationStore& store,
                  Log& log) {
    // The form is parsed into one of three alternatives. Malformed and Registration are handled
    // first, and whatever remains is taken as a Withdrawal.
    const Form form = ParseForm(body);
    if (const auto* bad = std::get_if<Malformed>(&form)) {
        log.Write(peer + " POST /wowinfo.php -> 400 " + EscapeForLog(bad->reason));
        return {400, bad->reason, {}};
    }
    std::string error;
    if (const auto* reg = std::get_if<Registration>(&form)) {
        // The ID is escaped before logging, since identifiers are raw bytes.
        const std::string what = peer + " register id=\"" + EscapeForLog(reg->id) + "\"" +
                                 (reg->akp ? " ack" : "") + (reg->overwrites ? " overwrite" : "");
        // Stored and Replaced both answer "Success". An existing ID is answered with 200 and
        // "IDExist". Any other outcome answers 500, and the store's error text goes only to the
        // log, not to the client.
        switch (store.Register(*reg, error)) {
            case RegistrationStore::Outcome::Stored:
                log.Write(what + " -> Success (stored)");
                return {200, "Success", {}};
            case RegistrationStore::Outcome::Replaced:
                log.Write(what + " -> Success (replaced)");
                return {200, "Success", {}};
            case RegistrationStore::Outcome::Exists:
                log.Write(what + " -> IDExist");
                return {200, "IDExist", {}};
            default:
                log.Write(what + " -> not stored: " + error);
                return {500, "Server error: the registration was not stored", {}};
        }
    }
    const auto& withdrawal = std::get<Withdrawal>(form);
    const std::string what = peer + " withdraw id=\"" + EscapeForLog(withdrawal.id) + "\"";
    switch (store.Withdraw(withdrawal.id, error)) {
        case RegistrationStore::Outcome::Removed:
            log.Write(what + " -> Success (removed)");
            return {200, "Success", {}};
        case RegistrationStore::Outcome::Absent:
            // Idempotent: a retried withdrawal whose first answer was lost must not put an
            // error in front of the user.
            log.Write(what + " -> Success (was not registered)");
            return {200, "Success", {}};
        default:
            log.Write(what + " -> not removed: " + error);
            return {500, "Server error: the registration was not removed", {}};
    }
}

// HTTP/1.1 with keep-alive off, so each connection carries one answer. prepare_payload sets
// Content-Length from the body, and extra headers are appended with insert.
http::response<http::string_body> MakeResponse(const Answer& a) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, a.contentType);
    for (const auto& [name, value] : a.headers) {
        res.insert(name, value);
    }
    res.keep_alive(false);
    res.body() = a.text;
    res.prepare_payload();
    return res;
}

std::string Endpoint(const tcp::endpoint& ep) {
    const std::string address = ep.address().to_string();
    return (ep.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(ep.port());
}

// The address a per-source limit counts: IPv6 users get a /64 each, so one is one.
std::string SourceKey(const asio::ip::address& a) {
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        auto bytes = a.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return a.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                     : a.to_string();
}

// A token bucket per source address.
class RateLimiter {
  public:
    // Each source may spend up to `burst` requests at once and gets one back per `every`.
    RateLimiter(double burst, std::chrono::milliseconds every) : burst_(burst), every_(every) {}

    // With burst 5 and every 60 s, six requests at once refuse the sixth. Thirty seconds later the
    // bucket holds 0.5, still a refusal; at 60 s it holds 1 and the request is allowed. A burst of
    // 0 or less disables limiting.
    bool Allow(const std::string& source) {
        if (burst_ <= 0) {
            return true;
        }
        const auto now = Clock::now();
        const std::lock_guard lock(mutex_);
        // Pruning runs only once the map passes 100000 sources, and drops only buckets already
        // full again. Buckets still refilling stay, so the map can remain that large.
        if (buckets_.size() > 100000) {
            Prune(now);
        }
        // A new source starts with a full bucket; try_emplace leaves an existing bucket untouched.
        auto [it, fresh] = buckets_.try_emplace(source, Bucket{burst_, now});
        Bucket& b = it->second;
        if (!fresh) {
            b.tokens = std::min(burst_, b.tokens + Refill(now - b.last));
            b.last = now;
        }
        if (b.tokens < 1) {
            return false;
        }
        b.tokens -= 1;
        return true;
    }

  private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    // A non-positive `every` refills the whole burst at any elapsed time.
    double Refill(Clock::duration elapsed) const {
        return every_.count() <= 0 ? burst_
                                   : std::chrono::duration<double>(elapsed).count() /
                                         std::chrono::duration<double>(every_).count();
    }
    // A full bucket is the same as none.
    void Prune(Clock::time_point now) {
        // Dropping a full bucket changes nothing, because a re-created one also starts full.
        std::erase_if(buckets_, [&](const auto& entry) {
            return entry.second.tokens + Refill(now - entry.second.last) >= burst_;
        });
    }

    const double burst_;
    const std::chrono::milliseconds every_;
    // Guards buckets_, since Allow is called from every loop thread.
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace

class HttpsConnection;

// State shared by the public RegServer, its connections, the accept chain, the expiry timer and
// Stop.
struct RegServer::Impl {
    explicit Impl(Log& l) : log(l) {}
    // A route's handler may own strands of `io` (the web console does): it goes while the
    // loop and its services still exist, not after them in member order.
    ~Impl() { routes.clear(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Log& log;
    // Set by the store constructor or by Serve; null until then.
    RegistrationStore* store = nullptr;
    ServerConfig config;
    // Connections read this list and keep Route pointers into it without a lock. AddRoute refuses
    // once serving, so the list does not change while loop threads run.
    std::vector<Route> routes;
    std::unique_ptr<RateLimiter> limiter;

    // Open connections in accept order, for the caps and for shedding.
    struct Entry {
        std::weak_ptr<HttpsConnection> session;
        std::string source;
        // True once the request arrived whole or the connection was picked for shedding; such
        // entries are not picked again.
        bool served = false;
    };
    // Guards connections, perSource, nextId and stopping. connGone is signalled on every removal
    // so Stop can wait for the table to empty.
    std::mutex connMutex;
    std::condition_variable connGone;
    // Keyed by a rising ID, so iteration runs oldest first, which Admit's shedding depends on.
    std::map<std::uint64_t, Entry> connections;
    // Open connections per SourceKey; an entry is erased when its count reaches zero.
    std::unordered_map<std::string, std::size_t> perSource;
    std::uint64_t nextId = 0;
    bool stopping = false;

    // Failed handshakes logged in the current minute, and those left out.
    std::mutex handshakeMutex;
    Clock::time_point handshakeWindow{};
    int handshakeLogged = 0;
    long handshakeSuppressed = 0;

    ssl::context tls{ssl::context::tls_server};
    // Declared after everything a connection touches when it goes, so the connections
    // still held by the loop or the store thread go first.
    asio::io_context io;
    // A single thread, so all store work and expiry run one at a time, off the loop.
    std::optional<asio::thread_pool> storeThread;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> expiryTimer;
    std::optional<asio::steady_timer> acceptRetry;
    // Steady-clock ticks of the last malloc_trim; atomic because Forget runs on any loop thread.
    std::atomic<Clock::rep> lastTrim{0};
    bool acceptPaused = false;  // only touched by the accept chain, one step at a time
    std::vector<std::thread> threads;
    int port = 0;
    bool listening = false;
    bool serving = false;

    void Accept();
    void Admit(tcp::socket socket);
    void Forget(std::uint64_t id);
    void ReturnFreeMemory();
    void MarkServed(std::uint64_t id);
    void HandshakeFailed(const std::string& peer, const std::string& why);
    void ScheduleExpiry();
};

// Its lifetime rides on the shared_ptrs captured by pending handlers and timers. When the last one
// completes, the destructor runs and calls Forget.
class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
  public:
    // The socket comes from a per-connection strand (see Accept), and the timer uses the same
    // executor, so every handler of one connection runs one at a time. The deadline is fixed at
    // creation, and the buffer can never hold more than maxConnectionBytes.
    HttpsConnection(RegServer::Impl& server, tcp::socket socket, std::uint64_t id, std::string peer,
                    std::string source)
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
        // The parser's header bound is a 32-bit count, so a larger configured bound is clamped.
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(server.config.maxConnectionBytes, UINT32_MAX)));
    }
    ~HttpsConnection() { server_.Forget(id_); }
    HttpsConnection(const HttpsConnection&) = delete;
    HttpsConnection& operator=(const HttpsConnection&) = delete;

    // Requires the object to be owned by a shared_ptr, which Admit's make_shared provides.
    void Start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Handshake(); });
    }

    // From any thread: closes a connection whose request has not arrived yet.
    void Shed(const char* why) {
        // Posted to the strand so that served_ is read there; a connection whose request became
        // whole in the meantime is left alone.
        asio::post(stream_.get_executor(), [self = shared_from_this(), why] {
            if (!self->served_) {
                self->Cut(why);
            }
        });
    }

    const std::string& Source() const { return source_; }

  private:
    // The timer expires at the earlier of the idle bound and the fixed deadline. With ioTimeout at
    // 10 s and 4 s left before the deadline, it fires in 4 s and reports the deadline. Re-arming
    // cancels the earlier wait.
    void Arm() {
        const auto idle = Clock::now() + server_.config.ioTimeout;
        timer_.expires_at(std::min(idle, deadline_));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_) {
                return;
            }
            if (self->timer_.expiry() > Clock::now()) {
                return;  // re-armed meanwhile
            }
            self->Cut(Clock::now() >= self->deadline_ ? "over the connection deadline"
                                                      : "silent for too long");
        });
    }

    // Does nothing on an already closed connection. Failures before the handshake finishes go
    // through the rate-limited handshake log.
    void Cut(const char* why) {
        if (closed_) {
            return;
        }
        if (handshaken_) {
            server_.log.Write(peer_ + " connection cut off: " + why);
        } else {
            // Silent or half-done handshakes come by the hundred in an attack.
            server_.HandshakeFailed(peer_, std::string("connection cut off: ") + why);
        }
        Close();
    }

    // The answer of a request being acted on has a generous bound of its own; a handler
    // that never answers must not hold the connection for ever.
    void AwaitAnswer() {
        // Replaces the read timer with a fixed 30 s that ignores the connection deadline; Write
        // re-arms the timer when the answer comes.
        timer_.expires_after(std::chrono::seconds(30));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec && !self->closed_ && self->timer_.expiry() <= Clock::now()) {
                self->server_.log.Write(self->peer_ + " no answer within 30 s; connection closed");
                self->Close();
            }
        });
    }

    // Safe to call more than once. Shutting down and closing the socket makes pending reads and
    // writes fail, and their handlers then see closed_. No TLS close_notify is sent from here.
    void Close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void Handshake() {
        // Armed first, so a client that connects and says nothing is bounded too.
        Arm();
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](
                                                              const boost::system::error_code& ec) {
            if (self->closed_) {
                return;
            }
            if (ec) {
                // A client that simply went away is logged plainly instead of with the library's
                // error text.
                const bool gone = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                                  ec == asio::error::connection_reset;
                self->server_.HandshakeFailed(
                    self->peer_,
                    "TLS handshake failed: " +
                        (gone ? std::string("the client closed the connection") : ec.message()));
                self->Close();
                return;
            }
            self->handshaken_ = true;
            self->ReadHeader();
        });
    }

    // One socket read at a time, each under the silence bound (a parser-driven read
    // would wait for a whole header under one timer), fed to the parser by hand.
    void ReadHeader() { ReadMore(); }

    void ReadMore() {
        // The buffer bound limits unparsed bytes, while received_ counts every byte ever read.
        // Both end at maxConnectionBytes.
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0 || received_ >= server_.config.maxConnectionBytes) {
            Cut("sent more than the connection's byte bound");
            return;
        }
        Arm();
        // At most 4096 bytes per read, each read under a fresh silence bound.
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

    // The parser starts in non-eager mode, so a put stops once the header is complete. The loop
    // then comes back, judges the header, switches to eager, and parses the body from the same
    // buffer.
    void Feed() {
        for (;;) {
            boost::system::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            // A partial header or body means more bytes are needed.
            if (ec == http::error::need_more) {
                ReadMore();
                return;
            }
            // An oversized header is cut with no answer at all.
            if (ec == http::error::header_limit) {
                Cut("sent more than the connection's byte bound");
                return;
            }
            // Answered as 413 and logged with the method as POST, whatever it was.
            if (ec == http::error::body_limit) {
                Respond(Answer{413, "Refused: body too large", {}}, "POST",
                        LoggedPath(parser_->get()));
                return;
            }
            // Any other parse error answers 400 without logging anything the client sent.
            if (ec) {
                Respond(Answer{400, "Refused", {}}, "(unparsed)", "(unparsed)");
                return;
            }
            // judged_ makes the header be judged once, however many loop turns follow.
            if (parser_->is_header_done() && !judged_) {
                judged_ = true;
                const auto& req = parser_->get();
                const Verdict verdict = Judge(req, server_.routes, server_.config);
                if (verdict.answer) {
                    Respond(*verdict.answer, LoggedMethod(req), LoggedPath(req));
                    return;
                }
                route_ = verdict.route;
                // From here the parser reads the body up to the verdict's limit, in as few puts as
                // the buffered bytes allow.
                parser_->body_limit(verdict.bodyLimit);
                parser_->eager(true);
            }
            // A GET with no body is done as soon as its header is.
            if (parser_->is_done()) {
                OnWhole();
                return;
            }
            // Bytes left after a finished request are never parsed: only one request per
            // connection is acted on.
            if (buffer_.size() == 0) {
                ReadMore();
                return;
            }
        }
    }

    // Logs the registration path, the first route prefix that matches followed by "...", or a
    // placeholder. The client's own path and query are never logged.
    std::string LoggedPath(const Parser::value_type& req) const {
        const std::string_view target(req.target().data(), req.target().size());
        if (PathOf(target) == kPath) {
            return std::string(kPath);
        }
        for (const Route& r : server_.routes) {
            if (target.starts_with(r.prefix)) {
                return r.prefix + "...";
            }
        }
        return "(other path)";
    }

    // The request arrived whole; it is acted on only if it did so in time.
    void OnWhole() {
        // A request that arrives whole only after the deadline is cut, not acted on.
        if (Clock::now() >= deadline_) {
            Cut("over the connection deadline");
            return;
        }
        // served_ keeps Shed away from this connection, and MarkServed keeps Admit and Stop from
        // picking it.
        served_ = true;
        AwaitAnswer();
        server_.MarkServed(id_);
        // Moves the whole message out of the parser, so the body is not copied again.
        auto req = parser_->release();
        if (route_) {
            HttpRequest out;
            out.method = std::string(req.method_string());
            out.target = std::string(req.target());
            for (const auto& field : req) {
                out.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
            }
            out.body = std::move(req.body());
            out.peer = peer_;
            const std::string path = route_->prefix + "...";
            // The callback may run on any thread. It posts the answer back to the strand, because
            // Write touches the stream and the timer. logIt is false, so route answers are not
            // logged here.
            route_->handler(std::move(out),
                            [self = shared_from_this(), path,
                             method = std::string(req.method_string())](HttpResponse r) {
                                Answer a{r.status, std::move(r.body), std::move(r.headers),
                                         std::move(r.contentType)};
                                asio::post(self->stream_.get_executor(),
                                           [self, a = std::move(a), method, path]() mutable {
                                               self->Write(std::move(a), method, path, false);
                                           });
                            });
            return;
        }
        // Rate limiting applies only to the registration path, and only once its request is whole.
        if (server_.limiter && !server_.limiter->Allow(source_)) {
            Respond(Answer{429,
                           "Refused: too many registrations from this address; try later",
                           {{"Retry-After", "60"}}},
                    "POST", std::string(kPath));
            return;
        }
        // The store commits to disk: off the event loop, and the answer comes back here.
        asio::post(*server_.storeThread, [self = shared_from_this(), body = std::move(req.body())] {
            Answer a = HandleForm(body, self->peer_, *self->server_.store, self->server_.log);
            asio::post(self->stream_.get_executor(), [self, a = std::move(a)]() mutable {
                self->Write(std::move(a), "POST", std::string(kPath), false);
            });
        });
    }

    // Used for refusals made on this connection, so each one is logged.
    void Respond(Answer a, const std::string& method, const std::string& path) {
        Write(std::move(a), method, path, true);
    }

    // Every refusal is logged with its answer; nothing a client chose is echoed.
    void Write(Answer a, const std::string& method, const std::string& path, bool logIt) {
        // A connection closed while a handler was working drops its answer silently.
        if (closed_) {
            return;
        }
        if (logIt && a.status >= 400) {
            server_.log.Write(peer_ + " " + method + " " + path + " -> " +
                              std::to_string(a.status) + " " + EscapeForLog(a.text));
        }
        // Writing the answer has the same bound as reading: a reader that never reads
        // holds no more than its deadline.
        deadline_ = std::max(deadline_, Clock::now() + server_.config.ioTimeout);
        Arm();
        // Kept as a member so it outlives the async_write that reads it.
        response_ = MakeResponse(a);
        http::async_write(
            stream_, response_,
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                if (ec || self->closed_) {
                    self->Close();
                    return;
                }
                self->Shutdown();
            });
    }

    // Sends the TLS close, bounded by the timer, and closes the socket whatever the result.
    void Shutdown() {
        Arm();
        stream_.async_shutdown(
            [self = shared_from_this()](const boost::system::error_code&) { self->Close(); });
    }

    RegServer::Impl& server_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    asio::steady_timer timer_;
    const std::uint64_t id_;
    const std::string peer_;
    const std::string source_;
    Clock::time_point deadline_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    http::response<http::string_body> response_;
    const Route* route_ = nullptr;
    std::size_t received_ = 0;
    bool judged_ = false;
    bool handshaken_ = false;
    bool served_ = false;
    bool closed_ = false;
};

// Each socket is accepted onto its own strand. The chain re-arms after each success and ends once
// the acceptor is closed or the accept is aborted.
void RegServer::Impl::Accept() {
    acceptor->async_accept(
        asio::make_strand(io), [this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
                return;
            }
            if (!ec) {
                Admit(std::move(socket));
                Accept();
                return;
            }
            // Out of descriptors or memory: the backlog holds the clients while a moment
            // passes, instead of the loop spinning on the same failure.
            if (!acceptPaused) {
                log.Write("accept failed: " + ec.message() + "; pausing accepts briefly");
            }
            // Only the first failure of a run is logged. The retry waits 100 ms, and a cancelled
            // retry, as Stop does, ends the chain.
            acceptPaused = true;
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](const boost::system::error_code& waited) {
                if (!waited) {
                    acceptPaused = false;
                    Accept();
                }
            });
        });
}

// The victim and session pointers are declared before the lock, so they are released after
// connMutex is. A destructor releasing its last reference calls Forget, which takes the same
// mutex.
void RegServer::Impl::Admit(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    // The peer reset before its address could be read; the socket just closes.
    if (ec) {
        return;  // gone already
    }
    const std::string peer = Endpoint(remote);
    const std::string source = SourceKey(remote.address());
    std::shared_ptr<HttpsConnection> session;
    std::shared_ptr<HttpsConnection> victim;
    const char* why = nullptr;
    {
        const std::lock_guard lock(connMutex);
        if (stopping) {
            return;
        }
        // perSource[source] creates a zero entry for a new source; the refusal path below erases
        // it again.
        const bool sourceFull = perSource[source] >= config.maxPerSource;
        const bool allFull = connections.size() >= config.maxConnections;
        // With maxPerSource at 4, a fifth connection from one address sheds the oldest of that
        // address's four still waiting for a request. If all four have been served, the fifth is
        // refused. When only the total is full, the oldest waiting connection of any source goes.
        if (sourceFull || allFull) {
            // The oldest connection still waiting for its request goes first (of the same
            // source when that source is at its cap).
            for (auto& [cid, entry] : connections) {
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
        // Counted inside the lock, so a concurrent Admit already sees the new connection.
        session = std::make_shared<HttpsConnection>(*this, std::move(socket), id, peer, source);
        connections.emplace(id, Entry{session, source, false});
        ++perSource[source];
    }
    // Done outside the lock: Shed and Start only post or dispatch work onto the connections'
    // strands.
    if (victim) {
        victim->Shed(why);
    }
    session->Start();
}

// Runs from a connection's destructor on any thread. It wakes Stop and returns memory once no
// connection is left.
void RegServer::Impl::Forget(std::uint64_t id) {
    bool idle = false;
    {
        const std::lock_guard lock(connMutex);
        const auto it = connections.find(id);
        if (it == connections.end()) {
            return;
        }
        const auto count = perSource.find(it->second.source);
        if (count != perSource.end() && --count->second == 0) {
            perSource.erase(count);
        }
        connections.erase(it);
        connGone.notify_all();
        idle = connections.empty();
    }
    if (idle) {
        ReturnFreeMemory();
    }
}

void RegServer::Impl::ReturnFreeMemory() {
    // A burst of connections leaves the allocator holding its peak (every loop thread has
    // an arena of its own): once none is open, give the free pages back, at most once a
    // second, so a server that weathered a flood does not keep the flood's footprint.
    const auto now = Clock::now().time_since_epoch().count();
    // Of several threads that see the table empty at the same moment, only the one whose
    // compare-exchange succeeds trims.
    auto last = lastTrim.load();
    if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count() ||
        !lastTrim.compare_exchange_strong(last, now)) {
        return;
    }
    ::malloc_trim(0);
}

void RegServer::Impl::MarkServed(std::uint64_t id) {
    const std::lock_guard lock(connMutex);
    const auto it = connections.find(id);
    if (it != connections.end()) {
        it->second.served = true;
    }
}

// With 20 logs allowed per window, 25 failures in one window log 20 and count 5. The line about
// the 5 comes only with the first failure after the window ends. The log write itself happens
// outside the lock.
void RegServer::Impl::HandshakeFailed(const std::string& peer, const std::string& why) {
    {
        const std::lock_guard lock(handshakeMutex);
        const auto now = Clock::now();
        if (now - handshakeWindow >= config.handshakeLogWindow) {
            if (handshakeSuppressed > 0) {
                log.Write(std::to_string(handshakeSuppressed) +
                          " more failed TLS handshakes were not logged");
            }
            handshakeWindow = now;
            handshakeLogged = 0;
            handshakeSuppressed = 0;
        }
        if (handshakeLogged >= config.handshakeLogsPerMinute) {
            ++handshakeSuppressed;
            return;
        }
        ++handshakeLogged;
    }
    log.Write(peer + " " + why);
}

// An expireAfter of zero or less disables expiry. Each firing re-arms the timer, so expiry runs
// once per expireEvery, on the store thread, where a negative count means failure. Cancelling the
// timer ends the chain.
void RegServer::Impl::ScheduleExpiry() {
    if (config.expireAfter.count() <= 0 || !expiryTimer) {
        return;
    }
    expiryTimer->expires_after(config.expireEvery);
    expiryTimer->async_wait([this](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        asio::post(*storeThread, [this] {
            std::string error;
            const long removed = store->Expire(config.expireAfter, error);
            if (removed < 0) {
                log.Write("expiry failed: " + error);
            } else if (removed > 0) {
                log.Write("expired " + std::to_string(removed) +
                          " registration(s) never withdrawn within " +
                          std::to_string(config.expireAfter.count()) + " s");
            }
        });
        ScheduleExpiry();
    });
}

RegServer::RegServer(Log& log) : impl_(std::make_shared<Impl>(log)) {}

// Only a server built this way can use Start; the other constructor needs Serve with a store.
RegServer::RegServer(RegistrationStore& store, Log& log) : RegServer(log) {
    impl_->store = &store;
}

// Stopping here makes connection handlers finish before Impl and its loop go.
RegServer::~RegServer() {
    Stop();
}

// Route handlers may build strands on this loop, which is why ~Impl clears the routes first.
asio::io_context& RegServer::Io() {
    return impl_->io;
}

// Accepted only before Serve, with a prefix starting with '/'. A prefix such as "/" or "/wow"
// would shadow the registration path and is refused, as are a duplicate prefix and an empty
// handler.
bool RegServer::AddRoute(Route route) {
    Impl& im = *impl_;
    if (im.serving || route.prefix.empty() || route.prefix.front() != '/' ||
        std::string_view(kPath).starts_with(route.prefix) || !route.handler) {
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

// Read from the bound socket, so it holds the real port when config.port is 0.
int RegServer::Port() const {
    return impl_->port;
}

namespace {

// The file's own reason first ("No such file or directory"), then OpenSSL's.
std::string LoadError(const std::string& what, const std::string& path) {
    // A file that cannot be opened reports the system's reason. Otherwise the last OpenSSL error
    // is reported, or "not usable" when none was queued. The queue is cleared so it does not leak
    // into later calls.
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        return "cannot load the " + what + " " + path + ": " + std::strerror(errno);
    }
    std::fclose(f);
    const unsigned long e = ERR_peek_last_error();
    char text[256] = "not usable";
    if (e != 0) {
        ERR_error_string_n(e, text, sizeof text);
    }
    ERR_clear_error();
    return "cannot load the " + what + " " + path + ": " + text;
}

}  // namespace

// Sets TLS 1.2 as the minimum, turns off renegotiation and compression, and loads the chain, then
// the key, then checks that the two match. Only after that is the address bound.
bool RegServer::Listen(const ServerConfig& config, std::string& error) {
    Impl& im = *impl_;
    if (im.listening) {
        error = "already listening";
        return false;
    }
    im.config = config;
    SSL_CTX* ctx = im.tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Cleared so LoadError peeks at this load's error only.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, config.certFile.c_str()) != 1) {
        error = LoadError("certificate", config.certFile);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = LoadError("key", config.keyFile);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "cannot load the key " + config.keyFile + ": it does not match the certificate";
        return false;
    }

    const std::string where =
        (config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host) + ":" +
        std::to_string(config.port);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    // A literal address is used as it is; a name is resolved passively and only its first result
    // is bound.
    const auto address = asio::ip::make_address(config.host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(config.port));
    } else {
        tcp::resolver resolver(im.io);
        const auto results =
            resolver.resolve(config.host, std::to_string(config.port), tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            error = "cannot listen on " + where + ": " +
                    (ec ? ec.message() : std::string("no address"));
            return false;
        }
        endpoint = results.begin()->endpoint();
    }
    tcp::acceptor acceptor(im.io);
    // SO_REUSEADDR only: a second server must fail to bind, not share the port.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        // Falls back to the larger of 511 and SOMAXCONN when no backlog is configured.
        acceptor.listen(config.backlog > 0 ? config.backlog : std::max(511, SOMAXCONN), ec);
    }
    const bool ok = !ec;
    if (!ok) {
        error = "cannot listen on " + where + ": " + ec.message();
        if (ec == boost::system::errc::permission_denied) {
            error += " (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
        }
        return false;
    }
    im.port = acceptor.local_endpoint(ec).port();
    im.acceptor.emplace(std::move(acceptor));
    im.listening = true;
    return true;
}

// Requires a successful Listen. With an open-file limit of 1024 and maxConnections of 1000, 1000 +
// 64 exceeds it, so the cap becomes 960. With a limit of 100, the cap becomes 50.
bool RegServer::Serve(RegistrationStore& store, std::string& error) {
    Impl& im = *impl_;
    if (!im.listening || im.serving) {
        error = im.serving ? "already serving" : "not listening";
        return false;
    }
    im.store = &store;
    im.limiter = std::make_unique<RateLimiter>(im.config.rateBurst, im.config.rateEvery);
    im.storeThread.emplace(1);
    im.expiryTimer.emplace(im.io);
    im.acceptRetry.emplace(im.io);
    // Every connection is a descriptor: the cap stays below what the process may open.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < im.config.maxConnections + 64) {
        const std::size_t fit = files.rlim_cur > 128 ? files.rlim_cur - 64 : files.rlim_cur / 2;
        im.log.Write("at most " + std::to_string(fit) + " connections (open-file limit " +
                     std::to_string(files.rlim_cur) + ")");
        im.config.maxConnections = fit;
    }
    im.serving = true;
    // Queued before any thread runs the loop; its handlers wait for io.run.
    im.Accept();
    if (im.config.expireAfter.count() > 0) {
        // Once at start, then periodically.
        asio::post(*im.storeThread, [&im] {
            std::string e;
            const long removed = im.store->Expire(im.config.expireAfter, e);
            if (removed > 0) {
                im.log.Write("expired " + std::to_string(removed) +
                             " registration(s) never withdrawn within " +
                             std::to_string(im.config.expireAfter.count()) + " s");
            }
        });
        im.ScheduleExpiry();
    }
    const std::size_t n = im.config.threads > 0
                              ? im.config.threads
                              : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
        im.threads.emplace_back([&im] {
            // An exception escaping a handler is logged and the loop is run again. A normal return
            // from run, after stop or when out of work, ends the thread.
            for (;;) {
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

// A server that never served just closes its acceptor. Otherwise stopping blocks Admit, and
// unserved connections are shed. Served requests then get up to the deadline plus one idle bound
// to finish, before the loop stops and every thread is joined.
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
    // Posted because the acceptor and timers are touched by handlers on the loop.
    asio::post(im.io, [&im] {
        boost::system::error_code ignored;
        im.acceptor->close(ignored);
        if (im.expiryTimer) {
            im.expiryTimer->cancel();
        }
        if (im.acceptRetry) {
            im.acceptRetry->cancel();
        }
    });
    for (auto& s : unserved) {
        s->Shed("the server is stopping");
    }
    // Dropping these references lets shed connections destroy themselves and leave the table; held
    // here, they would keep the wait below from ending early.
    unserved.clear();
    {
        // Requests being answered finish; bounded by their own deadlines.
        std::unique_lock lock(im.connMutex);
        im.connGone.wait_for(lock, im.config.connectionDeadline + im.config.ioTimeout,
                             [&] { return im.connections.empty(); });
    }
    // Handlers still queued when the loop stops are dropped. The store thread's join then waits
    // for any store work already queued.
    im.io.stop();
    for (std::thread& t : im.threads) {
        t.join();
    }
    im.threads.clear();
    if (im.storeThread) {
        im.storeThread->join();
    }
}

// Passes no routes, so only the registration path can be served. An empty string means the
// connection would be cut without an answer, for an oversized or incomplete header or for a body
// cut short.
std::string AnswerRawRequest(std::string_view request, RegistrationStore& store, Log& log,
                             const ServerConfig& config) {
    Parser parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(config.maxConnectionBytes, UINT32_MAX)));
    parser.eager(false);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // In non-eager mode this first put stops at the end of the header, leaving the body for the
    // loop below.
    std::size_t used = parser.put(asio::buffer(request.data(), request.size()), ec);
    const auto render = [](const Answer& a) {
        std::ostringstream out;
        out << MakeResponse(a);
        return out.str();
    };
    if (ec == http::error::header_limit) {
        return {};  // cut off without an answer
    }
    if (ec || !parser.is_header_done()) {
        return ec && ec != http::error::need_more ? render(Answer{400, "Refused", {}})
                                                  : std::string();
    }
    const Verdict verdict = Judge(parser.get(), {}, config);
    if (verdict.answer) {
        return render(*verdict.answer);
    }
    parser.body_limit(verdict.bodyLimit);
    parser.eager(true);
    request.remove_prefix(used);
    while (!parser.is_done()) {
        if (request.empty()) {
            return {};  // cut short: nothing is acted on
        }
        used = parser.put(asio::buffer(request.data(), request.size()), ec);
        if (ec == http::error::body_limit) {
            return render(Answer{413, "Refused: body too large", {}});
        }
        if (ec && ec != http::error::need_more) {
            return render(Answer{400, "Refused", {}});
        }
        // A put that makes no progress on a non-empty buffer would loop for ever; it is treated as
        // cut short.
        if (used == 0 && !parser.is_done()) {
            return {};
        }
        request.remove_prefix(used);
    }
    return render(HandleForm(parser.get().body(), "(raw)", store, log));
}

}  // namespace vantoro::regserver
