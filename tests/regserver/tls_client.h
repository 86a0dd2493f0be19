// A bare TLS client over OpenSSL for the server tests: it sends exactly the bytes it is
// given (stalls, floods, wrong methods) and can be held to an old protocol version.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/linux/unique_fd.h"
#include "base/unique_resource.h"

namespace vantoro::regserver::test {

using SslCtx = UniquePtrWith<SSL_CTX, SSL_CTX_free>;
using Ssl = UniquePtrWith<SSL, SSL_free>;

// A client context trusting `caFile`; `maxVersion` 0 leaves the library's range. A
// pinned old version also lowers the security level, so the refusal tested is the
// server's, not this client's own.
SslCtx MakeClientContext(const std::string& caFile, int maxVersion = 0);

class TlsClient {
  public:
    // Connects to 127.0.0.1:`port` (from `source`, another loopback address, when given)
    // and completes the handshake, checking `host` against the certificate. Handshake()
    // says whether that worked.
    TlsClient(SSL_CTX* ctx, std::uint16_t port, const std::string& host = "localhost",
              const std::string& source = {});
    bool Handshake() const { return handshake_; }
    // The client's own port, as the server logs it.
    std::uint16_t LocalPort() const;
    bool Send(std::string_view bytes);
    // Everything until the server closes, or until `limit` passes; `closed` tells which.
    std::string ReadAll(std::chrono::milliseconds limit, bool& closed);
    // Ends the connection as a polite client does: TLS close_notify, then no more writes.
    void CloseNotify();
    // Ends it without a word: the socket is closed, no close_notify is sent.
    void Abort();

  private:
    UniqueFd fd_;
    Ssl ssl_;
    bool handshake_ = false;
};

// "POST <path>" with the given content type and body, "Connection: close".
std::string RawRequest(std::string_view method, std::string_view path, std::string_view contentType,
                       std::string_view body);

// The body of a raw HTTP response ("" when there is no header end).
std::string ResponseBody(const std::string& response);
int ResponseStatus(const std::string& response);

}  // namespace vantoro::regserver::test
