// The server core's job on libevent 2.1 (evhttp over OpenSSL bufferevents), nothing more:
// TLS 1.2+, one POST of at most 1 KiB per connection, "Success", close. One event_base.
// Compared against core_asio.cpp by run.sh.
//   core-libevent CERT KEY PORT_FILE
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

constexpr timeval kDeadline{5, 0};  // handshake, request and answer together

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Base = std::unique_ptr<event_base, Deleter<event_base_free>>;
using Http = std::unique_ptr<evhttp, Deleter<evhttp_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Event = std::unique_ptr<event, Deleter<event_free>>;

struct Server {
    event_base* base = nullptr;
    SSL_CTX* tls = nullptr;
    int deadlineIndex = -1;  // SSL ex_data slot holding the connection's deadline timer
};

// evhttp 2.1 keeps its connection to itself and has only per-read/write timeouts, so the
// whole-connection deadline is a timer owned by the SSL object (freed with it) that cuts
// the socket; evhttp then sees the error and frees the connection.
void OnDeadline(evutil_socket_t, short, void* arg) {
    auto* bev = static_cast<bufferevent*>(arg);
    const evutil_socket_t fd = bufferevent_getfd(bev);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void FreeDeadline(void*, void* timer, CRYPTO_EX_DATA*, int, long, void*) {
    if (timer != nullptr) {
        event_free(static_cast<event*>(timer));
    }
}

bufferevent* NewConnection(event_base* base, void* arg) {
    auto* server = static_cast<Server*>(arg);
    SSL* ssl = SSL_new(server->tls);
    if (ssl == nullptr) {
        return nullptr;
    }
    bufferevent* bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                      BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    event* timer = evtimer_new(base, OnDeadline, bev);
    if (timer != nullptr) {
        SSL_set_ex_data(ssl, server->deadlineIndex, timer);
        evtimer_add(timer, &kDeadline);
    }
    return bev;
}

void Answer(evhttp_request* req, int status, const char* text) {
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
    evbuffer* body = evbuffer_new();
    evbuffer_add_printf(body, "%s", text);
    evhttp_send_reply(req, status, status == 200 ? "OK" : "Refused", body);
    evbuffer_free(body);
}

void OnRequest(evhttp_request* req, void*) {
    // evhttp hands the request over only once the body is in (chunked bodies decoded), so
    // these refusals come after the body, not before it.
    evkeyvalq* in = evhttp_request_get_input_headers(req);
    if (evhttp_find_header(in, "Content-Encoding") != nullptr) {
        return Answer(req, 415, "Refused");
    }
    if (evhttp_find_header(in, "Transfer-Encoding") != nullptr) {
        return Answer(req, 501, "Refused");
    }
    Answer(req, 200, "Success");
}

void OnSignal(evutil_socket_t, short, void* arg) {
    event_base_loopbreak(static_cast<event_base*>(arg));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: core-libevent CERT KEY PORT_FILE\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Ctx tls(SSL_CTX_new(TLS_server_method()));
    if (!tls || SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls.get(), argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls.get(), argv[2], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "core-libevent: cannot load %s / %s\n", argv[1], argv[2]);
        return 1;
    }
    Base base(event_base_new());
    Http http(base ? evhttp_new(base.get()) : nullptr);
    if (!http) {
        std::fprintf(stderr, "core-libevent: no event base\n");
        return 1;
    }
    Server server{base.get(), tls.get(),
                  SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeDeadline)};
    evhttp_set_bevcb(http.get(), NewConnection, &server);
    evhttp_set_gencb(http.get(), OnRequest, nullptr);
    evhttp_set_allowed_methods(http.get(), EVHTTP_REQ_POST);
    evhttp_set_max_body_size(http.get(), 1024);
    evhttp_set_max_headers_size(http.get(), 8 * 1024);
    evhttp_set_timeout_tv(http.get(), &kDeadline);  // per read or write; the deadline is above
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http.get(), "127.0.0.1", 0);
    if (bound == nullptr) {
        std::fprintf(stderr, "core-libevent: cannot bind\n");
        return 1;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&addr), &len);
    if (std::FILE* f = std::fopen(argv[3], "w")) {
        std::fprintf(f, "%u\n", ntohs(addr.sin_port));
        std::fclose(f);
    }
    Event term(evsignal_new(base.get(), SIGTERM, OnSignal, base.get()));
    Event interrupt(evsignal_new(base.get(), SIGINT, OnSignal, base.get()));
    event_add(term.get(), nullptr);
    event_add(interrupt.get(), nullptr);
    event_base_dispatch(base.get());
    return 0;
}
