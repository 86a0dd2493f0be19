#include "regserver/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <variant>
#include <vector>

namespace vantoro::regserver {
namespace {

using Clock = std::chrono::steady_clock;

// A fixed set of workers and a bounded queue: when both are full the listener waits in
// enqueue, stops accepting, and further clients wait in the kernel's short backlog.
class BoundedPool final : public httplib::TaskQueue {
  public:
    BoundedPool(std::size_t threads, std::size_t capacity)
        : capacity_(std::max<std::size_t>(1, capacity)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
            workers_.emplace_back([this] { Run(); });
        }
    }
    ~BoundedPool() override = default;

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return jobs_.size() < capacity_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        notEmpty_.notify_one();
    }

    void shutdown() override {
        {
            const std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        for (std::thread& t : workers_) {
            t.join();
        }
        workers_.clear();
    }

  private:
    void Run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                notEmpty_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty()) {
                    return;  // shut down, and nothing left to serve
                }
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                notFull_.notify_one();
            }
            fn();
        }
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    bool shutdown_ = false;
};

std::string PeerOf(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return "?";
    }
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Bounds every connection, whatever state the HTTP library is in: a whole-life deadline
// (a client dripping one byte per read time-out would otherwise hold a worker for ever)
// and a cap on the bytes it may send (the library bounds each header line, not their
// number). Either cut shuts the socket down, so the worker's next read fails at once.
class ConnectionGuard {
  public:
    ConnectionGuard(Log& log, std::size_t maxBytes, std::chrono::milliseconds deadline)
        : log_(log), maxBytes_(maxBytes), deadline_(deadline), watchdog_([this] { Watch(); }) {}

    ~ConnectionGuard() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
    }

    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    void Install(SSL_CTX* ctx) {
        SSL_CTX_set_app_data(ctx, this);
        SSL_CTX_set_info_callback(ctx, &ConnectionGuard::OnInfo);
        SSL_CTX_set_msg_callback(ctx, &ConnectionGuard::OnMessage);
        SSL_CTX_set_msg_callback_arg(ctx, this);
    }

  private:
    struct Connection {
        int fd = -1;
        Clock::time_point start;
        std::size_t bytes = 0;
        bool cut = false;
    };

    static int ExIndex() {
        static const int index =
            SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ConnectionGuard::OnFree);
        return index;
    }

    static void OnInfo(const SSL* constSsl, int where, int /*ret*/) {
        if ((where & SSL_CB_HANDSHAKE_START) == 0) {
            return;
        }
        // OpenSSL hands the connection over as const; it is the library's own mutable object.
        SSL* ssl = const_cast<SSL*>(constSsl);
        auto* self = static_cast<ConnectionGuard*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (self && SSL_get_ex_data(ssl, ExIndex()) == nullptr) {
            SSL_set_ex_data(ssl, ExIndex(), self);
            const std::lock_guard lock(self->mutex_);
            self->connections_[ssl] = Connection{SSL_get_fd(ssl), Clock::now(), 0, false};
        }
    }

    static void OnMessage(int writeP, int /*version*/, int contentType, const void* buf,
                          std::size_t len, SSL* ssl, void* arg) {
        if (writeP != 0 || contentType != SSL3_RT_HEADER || len < 5) {
            return;
        }
        const auto* header = static_cast<const unsigned char*>(buf);
        const std::size_t recordBytes = 5 + ((std::size_t{header[3]} << 8) | header[4]);
        auto* self = static_cast<ConnectionGuard*>(arg);
        const std::lock_guard lock(self->mutex_);
        const auto it = self->connections_.find(ssl);
        if (it == self->connections_.end()) {
            return;
        }
        it->second.bytes += recordBytes;
        if (it->second.bytes > self->maxBytes_) {
            self->Cut(it->second, "sent more than the connection's byte bound");
        }
    }

    // Runs inside SSL_free, before the library closes the socket: the descriptor is
    // forgotten while it still belongs to this connection.
    static void OnFree(void* parent, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                       void* /*argp*/) {
        if (auto* self = static_cast<ConnectionGuard*>(ptr)) {
            const std::lock_guard lock(self->mutex_);
            self->connections_.erase(static_cast<SSL*>(parent));
        }
    }

    void Cut(Connection& c, const char* why) {
        if (!c.cut) {
            c.cut = true;
            log_.Write(PeerOf(c.fd) + " connection cut off: " + why);
            ::shutdown(c.fd, SHUT_RDWR);
        }
    }

    void Watch() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            const Clock::time_point now = Clock::now();
            for (auto& [ssl, c] : connections_) {
                if (now - c.start > deadline_) {
                    Cut(c, "over the connection deadline");
                }
            }
        }
    }

    Log& log_;
    const std::size_t maxBytes_;
    const std::chrono::milliseconds deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const SSL*, Connection> connections_;
    bool stop_ = false;
    std::thread watchdog_;  // last: starts once everything above exists
};

struct Answer {
    int status;
    std::string text;
};

bool IsFormContentType(std::string_view value) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    const std::string_view type = value.substr(0, value.find(';'));
    return type.size() == kForm.size() &&
           std::equal(type.begin(), type.end(), kForm.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

struct RegServer::Impl {
    RegistrationStore& store;
    Log& log;
    ServerConfig config;
    std::unique_ptr<ConnectionGuard> guard;  // outlives the server's connections
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    int port = 0;

    Answer Respond(const httplib::Request& req, const std::string& peer) {
        if (!IsFormContentType(req.get_header_value("Content-Type"))) {
            return {415, "Refused: Content-Type must be application/x-www-form-urlencoded"};
        }
        if (req.body.size() > config.maxBody) {
            return {413, "Refused: body too large"};
        }
        const Form form = ParseForm(req.body);
        if (const auto* bad = std::get_if<Malformed>(&form)) {
            return {400, bad->reason};
        }
        std::string error;
        if (const auto* reg = std::get_if<Registration>(&form)) {
            const std::string what = peer + " register id=\"" + EscapeForLog(reg->id) + "\"" +
                                     (reg->akp ? " ack" : "") +
                                     (reg->overwrites ? " overwrite" : "");
            switch (store.Register(*reg, error)) {
                case RegistrationStore::Outcome::Stored:
                    log.Write(what + " -> Success (stored)");
                    return {200, "Success"};
                case RegistrationStore::Outcome::Replaced:
                    log.Write(what + " -> Success (replaced)");
                    return {200, "Success"};
                case RegistrationStore::Outcome::Exists:
                    log.Write(what + " -> IDExist");
                    return {200, "IDExist"};
                default:
                    log.Write(what + " -> not stored: " + error);
                    return {500, "Server error: the registration was not stored"};
            }
        }
        const auto& withdrawal = std::get<Withdrawal>(form);
        const std::string what = peer + " withdraw id=\"" + EscapeForLog(withdrawal.id) + "\"";
        switch (store.Withdraw(withdrawal.id, error)) {
            case RegistrationStore::Outcome::Removed:
                log.Write(what + " -> Success (removed)");
                return {200, "Success"};
            case RegistrationStore::Outcome::Absent:
                // Idempotent: a retried withdrawal whose first answer was lost must not
                // put an error in front of the user.
                log.Write(what + " -> Success (was not registered)");
                return {200, "Success"};
            default:
                log.Write(what + " -> not removed: " + error);
                return {500, "Server error: the registration was not removed"};
        }
    }
};

RegServer::RegServer(RegistrationStore& store, Log& log)
    : impl_(std::make_unique<Impl>(Impl{store, log, {}, nullptr, nullptr, {}, 0})) {}

RegServer::~RegServer() {
    Stop();
}

int RegServer::Port() const {
    return impl_->port;
}

bool RegServer::Start(const ServerConfig& config, std::string& error) {
    Impl& im = *impl_;
    im.config = config;
    im.guard = std::make_unique<ConnectionGuard>(im.log, config.maxConnectionBytes,
                                                 config.connectionDeadline);
    std::string tlsError;
    im.server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_use_certificate_chain_file(&ctx, config.certFile.c_str()) != 1) {
            tlsError = "cannot load the certificate " + config.certFile;
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(&ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(&ctx) != 1) {
            tlsError = "cannot load the key " + config.keyFile + " for that certificate";
            return false;
        }
        im.guard->Install(&ctx);
        return true;
    });
    if (!im.server->is_valid()) {
        error = tlsError.empty() ? "TLS set-up failed" : tlsError;
        return false;
    }
    httplib::SSLServer& svr = *im.server;
    svr.new_task_queue = [threads = config.threads, queued = config.queuedConnections] {
        // The library takes ownership of the queue it is handed.
        return std::make_unique<BoundedPool>(threads, queued).release();
    };
    // The library's default adds SO_REUSEPORT, which would let a second server share the
    // port and take a random half of the clients: only SO_REUSEADDR, so that one fails.
    svr.set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.set_keep_alive_max_count(1);
    svr.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(config.ioTimeout));
    svr.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(config.ioTimeout));
    svr.set_payload_max_length(config.maxBody);

    svr.Post("/wowinfo.php", [&im](const httplib::Request& req, httplib::Response& res) {
        const Answer answer =
            im.Respond(req, req.remote_addr + ":" + std::to_string(req.remote_port));
        res.status = answer.status;
        res.set_content(answer.text, "text/plain");
    });
    const auto onlyPost = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "POST");
        res.set_content("Refused: only POST", "text/plain");
    };
    svr.Get("/wowinfo.php", onlyPost);
    svr.Put("/wowinfo.php", onlyPost);
    svr.Delete("/wowinfo.php", onlyPost);
    svr.Patch("/wowinfo.php", onlyPost);
    svr.Options("/wowinfo.php", onlyPost);
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) {
            return;
        }
        const char* text = res.status == 404   ? "Not found"
                           : res.status == 413 ? "Refused: body too large"
                           : res.status == 414 ? "Refused: request line too long"
                                               : "Refused";
        res.set_content(text, "text/plain");
    });
    // Every refusal is logged here with its answer. Nothing a client chose is echoed (a
    // path or a body may hold patterns): only whether the path and method were ours.
    svr.set_logger([&im](const httplib::Request& req, const httplib::Response& res) {
        if (res.status >= 400) {
            const bool knownMethod = req.method == "GET" || req.method == "POST" ||
                                     req.method == "PUT" || req.method == "DELETE" ||
                                     req.method == "PATCH" || req.method == "OPTIONS" ||
                                     req.method == "HEAD";
            im.log.Write(req.remote_addr + ":" + std::to_string(req.remote_port) + " " +
                         (knownMethod ? req.method : std::string("(other method)")) + " " +
                         (req.path == "/wowinfo.php" ? req.path : std::string("(other path)")) +
                         " -> " + std::to_string(res.status) + " " + EscapeForLog(res.body));
        }
    });

    if (config.port == 0) {
        im.port = svr.bind_to_any_port(config.host);
        if (im.port < 0) {
            error = "cannot listen on " + config.host;
            return false;
        }
    } else {
        if (!svr.bind_to_port(config.host, config.port)) {
            error = "cannot listen on " + config.host + ":" + std::to_string(config.port) +
                    (config.port < 1024 ? " (ports below 1024 need root)" : "");
            return false;
        }
        im.port = config.port;
    }
    im.listener = std::thread([&svr] { svr.listen_after_bind(); });
    // stop() only acts on a running server: wait until the listener runs (it is bound
    // already, so clients that come meanwhile wait in the backlog).
    while (!svr.is_running() && im.listener.joinable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RegServer::Stop() {
    Impl& im = *impl_;
    if (im.server) {
        im.server->stop();
    }
    if (im.listener.joinable()) {
        im.listener.join();
    }
    im.server.reset();
    im.guard.reset();
}

}  // namespace vantoro::regserver
