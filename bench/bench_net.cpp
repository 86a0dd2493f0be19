/*
 * Shared benchmark helpers for driving HTTPS exchanges against the registration server and
 * inspecting its process and database. PostForm chains ConnectFrom, a TLS handshake through Drive,
 * a request from FormRequest and a read loop that stops once WholeResponse sees a whole answer.
 * Every step waits on one non-blocking socket through WaitFor against an absolute steady-clock
 * deadline, so retries never extend a budget. SampleProcess reads /proc, and StoredIds opens the
 * SQLite file read-only. LoopbackSource, AddressText and Quantile are pure helpers for spreading
 * clients over source addresses and summarising results.
 */
#include "bench/bench_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vantoro::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` as a poll() timeout: 0 once it has passed, and capped at 60 000 so
// the count always fits an int; WaitFor simply loops again when a capped wait ends early.
int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    // Recomputes the remaining time on each pass, so a poll cut short by a signal (EINTR) resumes
    // with only what is left of the same deadline.
    for (;;) {
        const int ms = MillisLeft(deadline);
        if (ms == 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        // Any returned event counts, including error or hang-up; the caller's next socket or TLS
        // call then reports the actual failure.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Drives one non-blocking OpenSSL call to completion or `deadline`: > 0 or the call's
// result; 0 on orderly close; -1 on error; -2 on time-out.
template <class Call>
int Drive(SSL* ssl, int fd, Clock::time_point deadline, Call call) {
    for (;;) {
        // `call` is rerun unchanged after each wait, as OpenSSL requires for a non-blocking retry.
        const int r = call();
        if (r > 0) {
            return r;
        }
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // WANT_READ waits for input and WANT_WRITE for room to send; a renegotiating peer can
            // make a write want a read, which this handles the same way.
            if (!WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                return -2;
            }
            continue;
        }
        // Empties this thread's OpenSSL error queue so a stale entry cannot be misread by the next
        // SSL_get_error on the thread.
        ERR_clear_error();
        // ZERO_RETURN is the peer's close_notify, reported as 0 so callers can tell an orderly
        // close from a failure.
        return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

// Status and body once `raw` holds a whole response (by Content-Length); nullopt before.
std::optional<std::pair<int, std::string>> WholeResponse(const std::string& raw, bool closed) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    int status = 0;
    // Not an HTTP status line: reported as a whole answer with status 0 and no body rather than
    // waiting for more bytes.
    if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) {
        return std::make_pair(0, std::string());
    }
    // The three status digits sit at offsets 9 to 11, e.g. "HTTP/1.1 200 OK" yields 200; status
    // stays 0 if they are not digits.
    std::from_chars(raw.data() + 9, raw.data() + 12, status);
    std::string lower = raw.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Searched in a lower-cased copy of the header block only, and with the leading CRLF so only a
    // header line's start can match; 17 is the length of "\r\ncontent-length:".
    const std::size_t cl = lower.find("\r\ncontent-length:");
    const std::string body = raw.substr(end + 4);
    if (cl == std::string::npos) {
        // Without Content-Length the body ends only when the server closes, so before that the
        // answer is never whole.
        return closed ? std::optional(std::make_pair(status, body)) : std::nullopt;
    }
    std::size_t pos = cl + 17;
    while (pos < lower.size() && lower[pos] == ' ') {
        ++pos;
    }
    std::size_t length = 0;
    std::from_chars(lower.data() + pos, lower.data() + lower.size(), length);
    // Any bytes beyond the declared length are dropped by the substr below.
    if (body.size() < length) {
        return std::nullopt;
    }
    return std::make_pair(status, body.substr(0, length));
}

}  // namespace

SslCtx MakeClientContext(const std::string& caFile) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    // SSL_CTX_new failed: the empty context is returned as is.
    if (!ctx) {
        return ctx;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        // A CA file that cannot be loaded yields an empty context too, so callers need only test
        // for null.
        ctx.reset();
    }
    return ctx;
}

std::uint32_t LoopbackSource(std::uint64_t n) {
    // 254 * 256 * 254 addresses: 127.(1..254).(0..255).(1..254).
    const std::uint64_t per = 256 * 254;
    const std::uint64_t i = n % (254 * per);
    const auto b = static_cast<std::uint32_t>(1 + i / per);
    const auto c = static_cast<std::uint32_t>((i % per) / 254);
    const auto d = static_cast<std::uint32_t>(1 + i % 254);
    return (127u << 24) | (b << 16) | (c << 8) | d;
}

std::string AddressText(std::uint32_t hostOrder) {
    // Back to network order for inet_ntop, which expects the address as it appears on the wire.
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Answered:
            return "answered";
        case Outcome::ConnectTimeout:
            return "connect-timeout";
        case Outcome::ConnectRefused:
            return "connect-refused";
        case Outcome::HandshakeFailed:
            return "handshake-failed";
        case Outcome::HandshakeTimeout:
            return "handshake-timeout";
        case Outcome::SendFailed:
            return "send-failed";
        case Outcome::ReceiveTimeout:
            return "receive-timeout";
        case Outcome::ClosedEarly:
            return "closed-early";
        // Count only sizes tables indexed by Outcome; it falls through to "?".
        case Outcome::Count:
            break;
    }
    return "?";
}

UniqueFd ConnectFrom(std::uint32_t source, std::uint16_t port, std::chrono::milliseconds budget,
                     Outcome& outcome) {
    const auto deadline = Clock::now() + budget;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Preset so every early failure below (socket, bind or immediate connect error) reads as
    // refused.
    outcome = Outcome::ConnectRefused;
    if (fd.get() < 0) {
        return UniqueFd();
    }
    if (source != 0) {
        // Many source addresses would exhaust no port range; this lets the kernel pick the
        // port at connect time, per destination.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return UniqueFd();
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so connect normally answers EINPROGRESS and completion is
    // detected by writability.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            return UniqueFd();
        }
        if (!WaitFor(fd.get(), POLLOUT, deadline)) {
            outcome = Outcome::ConnectTimeout;
            return UniqueFd();
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            outcome = err == ETIMEDOUT ? Outcome::ConnectTimeout : Outcome::ConnectRefused;
            return UniqueFd();
        }
    }
    outcome = Outcome::Answered;
    // Returned still non-blocking, which Drive relies on for the TLS calls that follow.
    return fd;
}

int Handshake(SSL* ssl, int fd, std::chrono::milliseconds budget) {
    const int r = Drive(ssl, fd, Clock::now() + budget, [&] { return SSL_connect(ssl); });
    // Folds an orderly close (0) into -1, leaving only done, time-out and refused.
    return r > 0 ? 1 : r == -2 ? -2 : -1;
}

std::string FormRequest(std::string_view form) {
    std::string r =
        "POST /wowinfo.php HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
    r += std::to_string(form.size());
    // Connection: close makes the server end the connection after one answer, matching one
    // exchange per connection.
    r += "\r\nConnection: close\r\n\r\n";
    r += form;
    return r;
}

Exchange PostForm(SSL_CTX* ctx, std::uint16_t port, std::uint32_t source, std::string_view form,
                  const Budgets& budgets) {
    Exchange ex;
    const auto start = Clock::now();
    // Latency is measured from the start, before the socket exists, so connect and handshake time
    // are included even in failed exchanges.
    const auto finish = [&](Outcome o) {
        ex.outcome = o;
        ex.latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        return ex;
    };
    Outcome connected = Outcome::ConnectRefused;
    UniqueFd fd = ConnectFrom(source, port, budgets.connect, connected);
    if (fd.get() < 0) {
        return finish(connected);
    }
    Ssl ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
        return finish(Outcome::HandshakeFailed);
    }
    // SNI plus a host-name check, so the certificate must name localhost as well as chain to the
    // CA.
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set1_host(ssl.get(), "localhost");
    // The client's send budget covers the handshake and the request.
    const auto sendDeadline = Clock::now() + budgets.receive;
    const int shaken =
        Drive(ssl.get(), fd.get(), sendDeadline, [&] { return SSL_connect(ssl.get()); });
    if (shaken <= 0) {
        return finish(shaken == -2 ? Outcome::HandshakeTimeout : Outcome::HandshakeFailed);
    }
    const std::string request = FormRequest(form);
    std::size_t sent = 0;
    // SSL_write may accept part of the buffer; the loop resends the rest against the same
    // deadline.
    while (sent < request.size()) {
        const int n = Drive(ssl.get(), fd.get(), sendDeadline, [&] {
            return SSL_write(ssl.get(), request.data() + sent,
                             static_cast<int>(request.size() - sent));
        });
        if (n <= 0) {
            return finish(Outcome::SendFailed);
        }
        sent += static_cast<std::size_t>(n);
    }
    // A fresh deadline: the receive budget starts only after the whole request is written.
    const auto receiveDeadline = Clock::now() + budgets.receive;
    std::string raw;
    char buf[4096];
    for (;;) {
        const int n = Drive(ssl.get(), fd.get(), receiveDeadline,
                            [&] { return SSL_read(ssl.get(), buf, sizeof buf); });
        if (n > 0) {
            raw.append(buf, static_cast<std::size_t>(n));
        }
        // The closed flag is true for an orderly close or an error but not a time-out, so an
        // answer without Content-Length becomes whole when the connection ends.
        if (auto whole = WholeResponse(raw, n <= 0 && n != -2)) {
            ex.status = whole->first;
            ex.body = std::move(whole->second);
            return finish(Outcome::Answered);
        }
        if (n == -2) {
            return finish(Outcome::ReceiveTimeout);
        }
        if (n <= 0) {
            return finish(Outcome::ClosedEarly);
        }
        // More than 1 MiB without a whole answer ends the exchange as closed early rather than
        // buffering without limit.
        if (raw.size() > (1u << 20)) {
            return finish(Outcome::ClosedEarly);
        }
    }
}

ProcessSample SampleProcess(pid_t pid) {
    ProcessSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 is a starts-with test; lines other than VmRSS and VmHWM leave
        // target null and are skipped.
        long* target = line.rfind("VmRSS:", 0) == 0   ? &s.rssKiB
                       : line.rfind("VmHWM:", 0) == 0 ? &s.hwmKiB
                                                      : nullptr;
        if (target) {
            const std::size_t digits = line.find_first_of("0123456789");
            if (digits != std::string::npos) {
                // Parses the first run of digits, the kB figure; a field that is absent stays -1.
                std::from_chars(line.data() + digits, line.data() + line.size(), *target);
            }
        }
    }
    std::error_code ec;
    long n = 0;
    // Each entry of /proc/PID/fd is one open descriptor; any iteration error, such as a process
    // that has gone, leaves fds at -1 rather than a partial count.
    for (std::filesystem::directory_iterator it(base + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    if (!ec) {
        s.fds = n;
    }
    return s;
}

std::string Describe(const ProcessSample& s) {
    return "RSS " + std::to_string(s.rssKiB) + " KiB, peak " + std::to_string(s.hwmKiB) + " KiB, " +
           std::to_string(s.fds) + " descriptors";
}

std::optional<std::vector<std::string>> StoredIds(const std::string& dbPath,
                                                  std::string_view prefix, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owns the handle even when opening failed, since sqlite3_open_v2 may still allocate one that
    // must be closed.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "cannot open";
        return std::nullopt;
    }
    // Waits up to 5 s on a lock held by the running server instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT CAST(id AS BLOB) FROM registrations "
                           "WHERE substr(CAST(id AS BLOB), 1, ?1) = ?2",
                           -1, &rawStmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(rawStmt, &sqlite3_finalize);
    sqlite3_bind_int(stmt.get(), 1, static_cast<int>(prefix.size()));
    // Identifiers are raw bytes, stored as blobs.
    sqlite3_bind_blob(stmt.get(), 2, prefix.data(), static_cast<int>(prefix.size()),
                      SQLITE_TRANSIENT);
    std::vector<std::string> ids;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 0));
        // A zero-length blob comes back as a null pointer, mapped to an empty identifier.
        ids.emplace_back(bytes ? bytes : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
    }
    // Anything but SQLITE_DONE means the scan stopped on an error, so the partial list is
    // discarded.
    if (step != SQLITE_DONE) {
        error = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    return ids;
}

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    // Nearest-rank: the element at 1-based rank ceil(q·n). Example: n = 10, q = 0.5 gives rank 5,
    // index 4; q = 0 gives index 0.
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, i == 0 ? 0 : i - 1)];
}

}  // namespace vantoro::bench
