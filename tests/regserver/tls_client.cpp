/*
 * Drives a test's TLS conversation by hand. MakeClientContext builds a verifying context, and the
 * TlsClient constructor binds, connects to loopback and handshakes in one go. Send and ReadAll
 * then move raw bytes, but only when that handshake succeeded: a failure at any earlier step
 * leaves handshake_ false, and both check it before touching ssl_. CloseNotify and Abort end a
 * connection in the two ways a server must tell apart. RawRequest, ResponseBody and ResponseStatus
 * build and pick apart plain HTTP/1.1 text around those bytes, decoding chunked bodies with
 * Boost.Beast's parser.
 */
#include "tests/regserver/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cctype>

namespace vantoro::regserver::test {

SslCtx MakeClientContext(const std::string& caFile, int maxVersion) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    // With SSL_VERIFY_PEER the handshake fails unless the server's chain leads to a certificate
    // loaded from caFile; SSL_set1_host in the constructor adds the name check.
    SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The range runs from TLS 1.0 up to maxVersion, so TLS1_1_VERSION allows 1.0 and 1.1; security
    // level 0 lets those old versions and their ciphers be offered at all.
    if (maxVersion != 0) {
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    }
    return ctx;
}

TlsClient::TlsClient(SSL_CTX* ctx, std::uint16_t port, const std::string& host,
                     const std::string& source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Binding before connect picks the local address; on a bad address or a failed bind the
    // constructor returns with ssl_ empty and handshake_ false.
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            return;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket that never opened, or a refused connect, likewise leaves ssl_ empty, which
    // CloseNotify checks before calling SSL_shutdown.
    if (fd_.get() < 0 ||
        ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return;
    }
    timeval tv{10, 0};  // never hang a test on a silent server
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The receive timeout set just above also bounds each blocking read inside SSL_connect.
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_.get());
    // SNI tells the server which name is wanted; set1_host makes verification compare the
    // certificate's names with the same host.
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
    handshake_ = SSL_connect(ssl_.get()) == 1;
}

// SHUT_WR only half-closes the socket: the server sees end of input, while ReadAll can still
// collect its answer.
void TlsClient::CloseNotify() {
    if (ssl_) {
        SSL_shutdown(ssl_.get());
    }
    ::shutdown(fd_.get(), SHUT_WR);
}

// Closing the descriptor without SSL_shutdown sends no close_notify, so the server sees a bare end
// of stream.
void TlsClient::Abort() {
    fd_.Reset();
}

// Returns 0 when getsockname fails, as it does after Abort has closed the descriptor.
std::uint16_t TlsClient::LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

// Empty input succeeds without writing; otherwise the whole span must go out in one SSL_write_ex
// call.
bool TlsClient::Send(std::string_view bytes) {
    if (!handshake_) {
        return false;
    }
    std::size_t written = 0;
    return bytes.empty() || (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1 &&
                             written == bytes.size());
}

std::string TlsClient::ReadAll(std::chrono::milliseconds limit, bool& closed) {
    closed = false;
    std::string out;
    if (!handshake_) {
        closed = true;
        return out;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Bytes already decrypted and buffered inside OpenSSL would not wake poll, so the socket
        // is polled only when none are pending.
        if (SSL_pending(ssl_.get()) == 0) {
            // The remaining time is recomputed on each round so the total wait stays within limit:
            // with 500 ms given and 300 ms spent, poll waits at most 200 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return out;
            }
            pollfd p{fd_.get(), POLLIN, 0};
            // A poll timeout returns with closed still false, which tells the caller that time ran
            // out rather than that the server closed.
            if (::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                return out;
            }
        }
        char buf[4096];
        std::size_t got = 0;
        if (SSL_read_ex(ssl_.get(), buf, sizeof buf, &got) != 1) {
            const int err = SSL_get_error(ssl_.get(), 0);
            // The socket was readable but held only part of a TLS record, so the loop goes back to
            // waiting.
            if (err == SSL_ERROR_WANT_READ) {
                continue;
            }
            // Any other failure, including the server's close_notify or a bare end of stream,
            // counts as the server having closed.
            closed = true;
            return out;
        }
        out.append(buf, got);
    }
}

// Content-Length is always sent, even as 0, and Content-Type is sent only when given; "Connection:
// close" has the server close after answering, which ReadAll reports through closed.
std::string RawRequest(std::string_view method, std::string_view path, std::string_view contentType,
                       std::string_view body) {
    std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    r += "Host: localhost\r\nConnection: close\r\n";
    if (!contentType.empty()) {
        r += "Content-Type: " + std::string(contentType) + "\r\n";
    }
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

std::string ResponseBody(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {};
    }
    // Lower-casing makes the header match case-insensitive; the leading "\r\n" confines it to the
    // start of a header line, never the status line.
    std::string head = response.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
        // A body that is not chunked is returned raw: everything after the blank line.
        return response.substr(end + 4);
    }
    // A long answer comes chunked, a piece at a time: the body as a client reads it.
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    // eager parses body bytes in the same put calls, and with no body limit a large answer is not
    // refused.
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    for (std::size_t at = 0; !ec && at < response.size() && !parser.is_done();) {
        at += parser.put(boost::asio::buffer(response.data() + at, response.size() - at), ec);
    }
    // When the input ran out before the message was complete, put_eof either finishes it or sets
    // an error, such as for a cut-off chunk.
    if (!ec && !parser.is_done()) {
        parser.put_eof(ec);
    }
    // An error becomes the returned text, so a test comparing bodies shows why the decoding
    // failed.
    return ec ? "unreadable chunked body: " + ec.message() : parser.get().body();
}

// 12 bytes is the shortest input for which "HTTP/1.1 200" has its status digits at offsets 9 to
// 11.
int ResponseStatus(const std::string& response) {
    // "HTTP/1.1 200 OK"
    if (response.size() < 12 || !response.starts_with("HTTP/1.")) {
        return 0;
    }
    return std::stoi(response.substr(9, 3));
}

}  // namespace vantoro::regserver::test
