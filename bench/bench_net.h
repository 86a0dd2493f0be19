// Pieces the registration server's bench programs share: one HTTPS exchange the way the
// real client makes it (fresh TCP+TLS connection, 1 s connect and 5 s receive budgets)
// from a chosen loopback source address, the server process's memory and descriptors,
// and a read-only look at its SQLite file.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/linux/unique_fd.h"
#include "base/unique_resource.h"

namespace vantoro::bench {

using SslCtx = UniquePtrWith<SSL_CTX, SSL_CTX_free>;
using Ssl = UniquePtrWith<SSL, SSL_free>;

// A client context that verifies the server against `caFile` (TLS 1.2 or newer).
SslCtx MakeClientContext(const std::string& caFile);

// The n-th address of 127.1.0.1 .. 127.254.255.254, never .0 or .255 in the last byte.
std::uint32_t LoopbackSource(std::uint64_t n);
std::string AddressText(std::uint32_t hostOrder);

// How one exchange ended.
enum class Outcome {
    Answered,          // a whole HTTP response arrived
    ConnectTimeout,    // no TCP connection within the connect budget
    ConnectRefused,    // refused or reset while connecting
    HandshakeFailed,   // TLS refused or cut during the handshake
    HandshakeTimeout,  // the handshake did not end within the send budget
    SendFailed,        // the request could not be written
    ReceiveTimeout,    // no whole answer within the receive budget
    ClosedEarly,       // the server closed before a whole answer
    Count
};
const char* OutcomeName(Outcome o);

struct Budgets {
    std::chrono::milliseconds connect{1000};
    std::chrono::milliseconds receive{5000};
};

struct Exchange {
    Outcome outcome = Outcome::ConnectTimeout;
    int status = 0;
    std::string body;
    std::chrono::microseconds latency{0};  // from connect() to the end of the answer
};

// A plain TCP connection to 127.0.0.1:port from `source` (0: the kernel picks), within
// `budget`. An invalid UniqueFd and `outcome` set on failure.
UniqueFd ConnectFrom(std::uint32_t source, std::uint16_t port, std::chrono::milliseconds budget,
                     Outcome& outcome);

// Runs the TLS handshake of `ssl` on non-blocking `fd`: 1 done, -2 time-out, -1 refused.
int Handshake(SSL* ssl, int fd, std::chrono::milliseconds budget);

// POST `form` to https://localhost:port/wowinfo.php over a fresh connection.
Exchange PostForm(SSL_CTX* ctx, std::uint16_t port, std::uint32_t source, std::string_view form,
                  const Budgets& budgets);

// The whole HTTP/1.1 request the client sends for `form`.
std::string FormRequest(std::string_view form);

// VmRSS and VmHWM (KiB) and the open descriptors of a process; -1 where unreadable.
struct ProcessSample {
    long rssKiB = -1;
    long hwmKiB = -1;
    long fds = -1;
};
ProcessSample SampleProcess(pid_t pid);
std::string Describe(const ProcessSample& s);

// Identifiers in the server's database starting with `prefix`, read-only; nullopt (and
// `error`) when the file cannot be read.
std::optional<std::vector<std::string>> StoredIds(const std::string& dbPath,
                                                  std::string_view prefix, std::string& error);

// The value at quantile q (0..1) of sorted `values`, 0 when empty.
double Quantile(const std::vector<double>& sorted, double q);

}  // namespace vantoro::bench
