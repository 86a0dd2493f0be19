// The server core's job on Boost.Asio + Beast, nothing more: TLS 1.2+, one POST of at most
// 1 KiB per connection, "Success", close. One thread, one io_context. Compared against
// core_libevent.cpp by run.sh.
//   core-asio CERT KEY PORT_FILE
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <memory>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set once per connection and never reset, so a slow client cannot stretch it by sending bytes now
// and then.
constexpr auto kDeadline = std::chrono::seconds(5);  // handshake, request and answer together

// Each pending handler holds a shared_ptr to the session, so it lives exactly as long as some
// operation is outstanding and is freed, closing the socket, when a chain ends.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, asio::ssl::context& tls) : stream_(std::move(socket), tls) {}

    void Run() {
        // One expiry for every operation that follows: a whole-connection deadline.
        beast::get_lowest_layer(stream_).expires_after(kDeadline);
        // Limits must be set before the first read; the header parse fails beyond 8 KiB and the
        // body parse beyond 1 KiB.
        parser_.header_limit(8 * 1024);
        parser_.body_limit(1024);
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    // On a failed or timed-out handshake no handler keeps the
                                    // session, so it is destroyed and the connection dropped
                                    // without an answer.
                                    if (!ec) {
                                        self->ReadHeader();
                                    }
                                });
    }

  private:
    void ReadHeader() {
        http::async_read_header(stream_, buffer_, parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    // A declared Content-Length over the limit ends here.
                                    if (ec == http::error::body_limit) {
                                        return self->Answer(http::status::payload_too_large,
                                                            "Refused");
                                    }
                                    // Any other error (time-out, reset, malformed header) ends the
                                    // session silently.
                                    if (!ec) {
                                        self->OnHeader();
                                    }
                                });
    }

    void OnHeader() {
        const auto& h = parser_.get();
        // Refused before a byte of the body is read.
        if (h.count(http::field::content_encoding) != 0) {
            return Answer(http::status::unsupported_media_type, "Refused");
        }
        if (h.count(http::field::transfer_encoding) != 0) {
            return Answer(http::status::not_implemented, "Refused");
        }
        if (h.method() != http::verb::post) {
            return Answer(http::status::method_not_allowed, "Refused");
        }
        // Continues with the same parser and buffer, so bytes of the body already read with the
        // header are not lost.
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // Reached when a body without a declared length, such as a chunked
                             // one, grows past 1 KiB during the read.
                             if (ec == http::error::body_limit) {
                                 return self->Answer(http::status::payload_too_large, "Refused");
                             }
                             if (!ec) {
                                 self->Answer(http::status::ok, "Success");
                             }
                         });
    }

    void Answer(http::status status, const char* text) {
        response_.result(status);
        response_.set(http::field::content_type, "text/plain");
        // Sets Connection: close, and prepare_payload then adds Content-Length for the fixed text.
        response_.keep_alive(false);
        response_.body() = text;
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) {
                                  // The TLS close_notify is sent without waiting on its result; a
                                  // shutdown cut short by the deadline still drops the session.
                                  self->stream_.async_shutdown(
                                      [self](beast::error_code) {});  // still under the deadline
                              }
                          });
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> response_;
};

void Accept(tcp::acceptor& acceptor, asio::ssl::context& tls) {
    // Captures by reference: acceptor and tls live in main until io.run() returns.
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            std::make_shared<Session>(std::move(socket), tls)->Run();
        }
        // Re-armed after every accept, including failed ones, so one bad accept does not stop the
        // server.
        Accept(acceptor, tls);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: core-asio CERT KEY PORT_FILE\n");
        return 2;
    }
    try {
        // Concurrency hint 1 for the single thread that runs the loop.
        asio::io_context io(1);
        asio::ssl::context tls(asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
        tls.use_certificate_chain_file(argv[1]);
        tls.use_private_key_file(argv[2], asio::ssl::context::pem);
        // Port 0 lets the kernel choose; the chosen port is written to PORT_FILE for the driver to
        // read.
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen(asio::socket_base::max_listen_connections);
        if (std::FILE* f = std::fopen(argv[3], "w")) {
            std::fprintf(f, "%u\n", acceptor.local_endpoint().port());
            std::fclose(f);
        }
        Accept(acceptor, tls);
        asio::signal_set stop(io, SIGINT, SIGTERM);
        // Stopping the io_context abandons open sessions and ends io.run(), so main returns 0.
        stop.async_wait([&](beast::error_code, int) { io.stop(); });
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "core-asio: %s\n", e.what());
        return 1;
    }
    return 0;
}
