// One HTTPS connection, start to end: the handshake, the request read one socket read at
// a time under the silence bound and the connection's deadline and byte bound, the header
// judged before the body is read, the body handed to its handler, the one answer written,
// then a TLS shutdown. A request that is not whole and in time is never acted on.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "regserver/https/request_judge.h"
#include "regserver/https/server.h"

namespace vantoro::regserver {

class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
  public:
    using Clock = std::chrono::steady_clock;

    HttpsConnection(RegServer::Impl& server, boost::asio::ip::tcp::socket socket, std::uint64_t id,
                    std::string peer, std::string source);
    ~HttpsConnection();
    HttpsConnection(const HttpsConnection&) = delete;
    HttpsConnection& operator=(const HttpsConnection&) = delete;

    void Start();
    // From any thread: closes a connection whose request has not arrived yet.
    void Shed(const char* why);
    // From any thread: the client has closed its side, or the connection is closed.
    bool PeerGone() const;
    const std::string& Source() const { return source_; }

  private:
    void Arm();
    void Cut(const char* why);
    void AwaitAnswer();
    void Close();
    void Handshake();
    void ReadMore();
    void Feed();
    void OnWhole();
    void Respond(Answer a, const std::string& method, const std::string& path);
    void Write(Answer a, const std::string& method, const std::string& path, bool logIt);
    void WriteStreamed(Answer head, BodyPieces more);
    void WritePiece(std::string piece, BodyPieces more);
    void AskPiece(BodyPieces more);
    void Shutdown();

    RegServer::Impl& server_;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    boost::asio::steady_timer timer_;
    const std::uint64_t id_;
    const std::string peer_;
    const std::string source_;
    Clock::time_point deadline_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    // A streamed answer: its header, then one piece at a time.
    boost::beast::http::response<boost::beast::http::empty_body> streamHead_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
        streamSerializer_;
    std::string piece_;
    const Route* route_ = nullptr;
    std::size_t received_ = 0;
    bool judged_ = false;
    bool handshaken_ = false;
    bool served_ = false;
    bool closed_ = false;
    // The socket's descriptor while it is open, for PeerGone() on other threads.
    std::atomic<int> fd_{-1};
};

}  // namespace vantoro::regserver
