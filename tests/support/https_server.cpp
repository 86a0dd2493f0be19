#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/linux/unique_fd.h"
#include "base/unique_resource.h"
#include "tests/support/capture_file.h"

namespace vantoro::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reports only the oldest queued OpenSSL error. If the queue is empty it says "unknown TLS error"
// instead of giving an empty message.
std::string LastSslError() {
    char buf[256];
    unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown TLS error";
    }
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Any status without a listed phrase gets "Status", so the status line stays well formed, for
// example "HTTP/1.1 302 Status".
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

bool Unescape(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i >= in.size()) {
            return false;
        }
        switch (in[i]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                // Here i is at the 'x', so both hex digits at i+1 and i+2 must lie inside the
                // string. For "\x4" (size 3, i=1) this fails.
                if (i + 2 >= in.size()) {
                    return false;
                }
                const std::string hex = in.substr(i + 1, 2);
                if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
                    return false;
                }
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                // Skips the two hex digits; the loop's ++i then moves past the second one.
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

// Reads one step per line: "silent", "huge BYTES", "answer STATUS BODY" or "delay MS STATUS BODY".
// Steps are appended to out, which is not cleared, so on failure it keeps the steps parsed before
// the bad line. The line count includes blank and '#' lines, so error numbers match the file.
bool ParseScript(std::istream& in, std::vector<ScriptStep>& out, std::string* error) {
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = "script line " + std::to_string(number) + ": " + why;
        }
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        // Drops a trailing CR so scripts with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "silent") {
            out.push_back(ScriptStep::Silent());
        } else if (kind == "huge") {
            std::size_t bytes = 0;
            if (!(words >> bytes)) {
                return fail("huge needs a byte count");
            }
            out.push_back(ScriptStep::Huge(bytes));
        } else if (kind == "answer" || kind == "delay") {
            int delayMs = 0;
            // "delay" reads its milliseconds first and then parses like "answer". A plain answer
            // keeps delayMs at 0.
            if (kind == "delay" && !(words >> delayMs)) {
                return fail("delay needs milliseconds");
            }
            int status = 0;
            if (!(words >> status)) {
                return fail("answer needs a status");
            }
            std::string rest;
            std::getline(words, rest);
            // Removes only the one separating space, so any further leading spaces stay part of
            // the body.
            if (!rest.empty() && rest[0] == ' ') {
                rest.erase(0, 1);
            }
            std::string body;
            if (!Unescape(rest, body)) {
                return fail("bad escape in body");
            }
            out.push_back(ScriptStep::Delayed(delayMs, status, std::move(body)));
        } else {
            return fail("unknown step '" + kind + "'");
        }
    }
    return true;
}

// State shared between the server thread and the test's thread. mu guards the recorded requests,
// the counters, the capture path, the script and served. stop is atomic so Wait and Run can see it
// without the lock.
struct HttpsTestServer::Impl {
    UniquePtrWith<SSL_CTX, SSL_CTX_free> ctx;
    UniqueFd listener;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    mutable std::mutex mu;
    std::vector<std::string> requests;
    int handshakeFailures = 0;
    int connections = 0;
    std::string captureFile;
    std::vector<ScriptStep> script;
    // Counts recorded requests; it is the index into the script.
    std::size_t served = 0;

    // Waits for `events` on `fd`; false once stopped or past the deadline.
    bool Wait(int fd, short events, Clock::time_point deadline) const {
        // Polls in slices of at most 100 ms, so a stop is noticed within about that long even when
        // the deadline is far off.
        while (!stop.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (r > 0) {
                return true;
            }
        }
        return false;
    }

    // Repeats an SSL call on the non-blocking socket until it completes. >0 done, 0 the
    // peer closed, <0 failure, stop or deadline.
    template <class Call>
    int Drive(SSL* ssl, int fd, Clock::time_point deadline, Call call) const {
        for (;;) {
            // Clears the error queue so that SSL_get_error judges this call and not an error left
            // over from an earlier one.
            ERR_clear_error();
            const int r = call();
            if (r > 0) {
                return r;
            }
            switch (SSL_get_error(ssl, r)) {
                case SSL_ERROR_WANT_READ:
                    if (!Wait(fd, POLLIN, deadline)) {
                        return -1;
                    }
                    break;
                case SSL_ERROR_WANT_WRITE:
                    if (!Wait(fd, POLLOUT, deadline)) {
                        return -1;
                    }
                    break;
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                default:
                    return -1;
            }
        }
    }

    // Sends at most 16384 bytes per SSL_write and advances by what each write reports, until every
    // byte has gone or the deadline, a stop or a failure ends it.
    bool WriteAll(SSL* ssl, int fd, const char* data, std::size_t size,
                  Clock::time_point deadline) const {
        while (size > 0) {
            const int chunk = static_cast<int>(std::min<std::size_t>(size, 16384));
            const int r = Drive(ssl, fd, deadline, [&] { return SSL_write(ssl, data, chunk); });
            if (r <= 0) {
                return false;
            }
            data += r;
            size -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Reads one request: headers, then Content-Length bytes of body.
    std::string ReadRequest(SSL* ssl, int fd, Clock::time_point deadline) const {
        std::string data;
        std::size_t wanted = std::string::npos;
        char buf[4096];
        // Reads until the announced length has arrived, stopping early if the data passes 8 MiB.
        // wanted stays npos until the end of the headers has been seen.
        while (data.size() < wanted && data.size() < (8u << 20)) {
            const int r = Drive(ssl, fd, deadline, [&] { return SSL_read(ssl, buf, sizeof buf); });
            if (r <= 0) {
                break;
            }
            data.append(buf, static_cast<std::size_t>(r));
            const std::size_t end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                // The head keeps the CRLF that ends the last header, and it is lowercased so the
                // header name matches in any case. Searching for "\r\ncontent-length:" (17 chars)
                // requires a preceding line break, so the request line itself can never match.
                std::string head = data.substr(0, end + 2);
                std::transform(head.begin(), head.end(), head.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                std::size_t length = 0;
                const std::size_t at = head.find("\r\ncontent-length:");
                if (at != std::string::npos) {
                    length = std::stoul(head.substr(at + 17));
                }
                // Example: headers ending at end = 100 with "Content-Length: 5" give wanted = 100
                // + 4 + 5 = 109.
                wanted = end + 4 + length;
            }
        }
        return data;
    }

    void Serve(int fd) {
        UniquePtrWith<SSL, SSL_free> ssl(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
            return;
        }
        // This single 15 s deadline covers both the handshake and the reading of the request.
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        if (Drive(ssl.get(), fd, deadline, [&] { return SSL_accept(ssl.get()); }) <= 0) {
            std::lock_guard lock(mu);
            // A failed handshake is counted but records no request and does not advance the
            // script.
            ++handshakeFailures;
            return;
        }
        std::string request = ReadRequest(ssl.get(), fd, deadline);
        // If nothing arrived (the peer closed, or a timeout or stop), the request is not recorded
        // and the script does not advance.
        if (request.empty()) {
            return;
        }
        ScriptStep step = ScriptStep::Answer(200, "Success");
        {
            std::lock_guard lock(mu);
            requests.push_back(std::move(request));
            if (!script.empty()) {
                // The index clamps at the last step, so that step repeats: with two steps, the
                // third request gets the second. An empty script leaves the default 200 "Success".
                step = script[std::min(served, script.size() - 1)];
            }
            ++served;
            if (!captureFile.empty()) {
                // Rewrites every request so far into a .tmp file and renames it over the capture
                // file, so a reader sees either the old or the new whole file. This happens under
                // the lock, so a concurrent SetCaptureFile cannot change the path midway.
                const std::string tmp = captureFile + ".tmp";
                if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
                    const std::string text = FormatCapture(requests);
                    std::fwrite(text.data(), 1, text.size(), f);
                    std::fclose(f);
                    std::rename(tmp.c_str(), captureFile.c_str());
                }
            }
        }
        const auto answerDeadline = Clock::now() + std::chrono::seconds(60);
        switch (step.kind) {
            case ScriptStep::Kind::Silent: {
                char buf[1024];
                // Never answers. It reads and discards until the client closes, or until an error,
                // the 60 s answer deadline or a stop.
                while (Drive(ssl.get(), fd, answerDeadline,
                             [&] { return SSL_read(ssl.get(), buf, sizeof buf); }) > 0) {
                }
                return;
            }
            case ScriptStep::Kind::Huge: {
                // Announces hugeSize bytes and then sends that many 'x' bytes in pieces of 64 KiB.
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    "Content-Length: " +
                    std::to_string(step.hugeSize) + "\r\nConnection: close\r\n\r\n";
                if (!WriteAll(ssl.get(), fd, head.data(), head.size(), answerDeadline)) {
                    return;
                }
                const std::string chunk(65536, 'x');
                std::size_t left = step.hugeSize;
                while (left > 0) {
                    const std::size_t n = std::min(left, chunk.size());
                    if (!WriteAll(ssl.get(), fd, chunk.data(), n, answerDeadline)) {
                        return;
                    }
                    left -= n;
                }
                break;
            }
            case ScriptStep::Kind::Answer: {
                if (step.delayMs > 0) {
                    // Sleeps on the only server thread, so any other connection waits in the
                    // backlog, and a stop is not noticed until the sleep ends.
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
                }
                const std::string answer =
                    "HTTP/1.1 " + std::to_string(step.status) + " " + Reason(step.status) +
                    "\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(step.body.size()) + "\r\nConnection: close\r\n\r\n" + step.body;
                if (!WriteAll(ssl.get(), fd, answer.data(), answer.size(), answerDeadline)) {
                    return;
                }
                break;
            }
        }
        // Sends close_notify without waiting for the peer's reply. The silent step and failed
        // writes return before reaching this line.
        SSL_shutdown(ssl.get());
    }

    // Serves connections strictly one after another. The client socket closes when client goes out
    // of scope after Serve returns.
    void Run() {
        while (!stop.load()) {
            pollfd p{listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            UniqueFd client(
                ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (client.get() >= 0) {
                {
                    std::lock_guard lock(mu);
                    ++connections;
                }
                Serve(client.get());
            }
        }
    }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) {}

HttpsTestServer::~HttpsTestServer() {
    Stop();
}

// Refuses to start while the thread is running. Every failure resets the listener and the context.
// A port of 0 lets the system choose one, which getsockname reads back for Port and Url.
bool HttpsTestServer::Start(const std::string& certFile, const std::string& keyFile,
                            std::vector<ScriptStep> script, std::uint16_t port,
                            std::string* error) {
    auto fail = [&](std::string why) {
        if (error) {
            *error = std::move(why);
        }
        impl_->listener.Reset();
        impl_->ctx.reset();
        return false;
    };
    if (impl_->thread.joinable()) {
        return fail("already started");
    }
    // Ignores SIGPIPE for the whole process, so writing to a client that has closed gives an error
    // rather than ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->ctx) {
        return fail(LastSslError());
    }
    SSL_CTX_set_min_proto_version(impl_->ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(impl_->ctx.get()) != 1) {
        return fail("certificate " + certFile + ": " + LastSslError());
    }
    impl_->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl_->listener.get() < 0) {
        return fail("socket failed");
    }
    const int one = 1;
    ::setsockopt(impl_->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener.get(), 16) != 0 ||
        ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->script = std::move(script);
    // Clears the flag so the server can be started again after Stop.
    impl_->stop = false;
    impl_->thread = std::thread([this] { impl_->Run(); });
    return true;
}

// Safe to call more than once. The join waits for the connection being served, which can take up
// to its 15 s and 60 s deadlines or the length of a delay step.
void HttpsTestServer::Stop() {
    impl_->stop = true;
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->listener.Reset();
}

std::uint16_t HttpsTestServer::Port() const {
    return impl_->port;
}

std::string HttpsTestServer::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Returns a copy taken under the lock, so the caller can use it while the server keeps recording.
std::vector<std::string> HttpsTestServer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

int HttpsTestServer::HandshakeFailures() const {
    std::lock_guard lock(impl_->mu);
    return impl_->handshakeFailures;
}

int HttpsTestServer::Connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

// Can be set before or while the server runs, and takes effect at the next recorded request.
void HttpsTestServer::SetCaptureFile(std::string path) {
    std::lock_guard lock(impl_->mu);
    impl_->captureFile = std::move(path);
}

}  // namespace vantoro::test
