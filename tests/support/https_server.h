// A scripted HTTPS server on loopback for tests (Linux, OpenSSL).
//
//   vantoro::test::HttpsTestServer server;
//   server.Start(certs.server.cert, certs.server.key,
//                {ScriptStep::Answer(200, "IDExist"), ScriptStep::Answer(200, "Success")});
//   ... POST to server.Url() ...   // "https://127.0.0.1:<port>/wowinfo.php"
//   server.Requests()              // raw bytes of every request received, in order
//
// Wine's WinHTTP matches the host name only against DNS names of the certificate, so a
// Windows client under Wine uses "https://localhost:<port>/..." (the certificates carry both).
//
// It listens on 127.0.0.1 (port 0: the system picks one), completes TLS 1.2+ with the given
// certificate, and serves one connection at a time on a thread of its own. From each
// connection it reads one request (request line, headers, and the body by Content-Length),
// records the raw bytes, then plays the next step of its script; after the last step the last
// one repeats. A connection that fails the TLS handshake records nothing (HandshakeFailures()
// counts it). Steps:
//   Answer(status, body)  a response with that status, "Content-Type: text/plain",
//                         Content-Length and "Connection: close", then the body bytes
//   Delayed(ms, status, body)  the same answer, sent ms milliseconds after the request came
//   Silent()              reads the request and never answers, until the client goes away
//   Huge(bytes)           a 200 response of that many bytes of 'x'
// The process ignores SIGPIPE once a server starts (a client may leave in mid-answer).
//
// Scripts as text (ParseScript, used by the standalone vantoro-test-https-server), one step
// per line, '#' starts a comment line:
//   answer <status> [body]   body escapes: \n \r \t \\ \xHH; the rest of the line is the body
//   delay <ms> <status> [body]
//   silent
//   huge <bytes>
//
// Standalone: vantoro-test-https-server CERT KEY PORT PORT_FILE SCRIPT_FILE CAPTURE_FILE
//   PORT 0 picks a free port; the port is written (atomically) to PORT_FILE once listening.
//   After each request the whole capture is rewritten (atomically) to CAPTURE_FILE in the
//   format that tests/support/capture_file.h reads. Runs until SIGTERM or SIGINT.
// tests/support/https_fixture.sh starts a set of such servers (one per test certificate) for
// tests that run in another process, such as the Windows tests under Wine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace vantoro::test {

struct ScriptStep {
    enum class Kind { Answer, Silent, Huge };
    Kind kind = Kind::Answer;
    int status = 200;
    std::string body;
    std::size_t hugeSize = 0;
    int delayMs = 0;  // a slow server: the answer leaves this long after the request came

    static ScriptStep Answer(int status, std::string body) {
        return {Kind::Answer, status, std::move(body), 0};
    }
    static ScriptStep Delayed(int delayMs, int status, std::string body) {
        return {Kind::Answer, status, std::move(body), 0, delayMs};
    }
    static ScriptStep Silent() { return {Kind::Silent, 0, {}, 0}; }
    static ScriptStep Huge(std::size_t bytes) { return {Kind::Huge, 200, {}, bytes}; }
};

// false (and `error` filled when given) on a line it does not understand.
bool ParseScript(std::istream& in, std::vector<ScriptStep>& out, std::string* error = nullptr);

class HttpsTestServer {
  public:
    HttpsTestServer();
    ~HttpsTestServer();  // stops the server
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Listens and starts serving. An empty script answers 200 "Success".
    bool Start(const std::string& certFile, const std::string& keyFile,
               std::vector<ScriptStep> script, std::uint16_t port = 0,
               std::string* error = nullptr);
    void Stop();

    std::uint16_t Port() const;
    std::string Url(const std::string& path = "/wowinfo.php") const;
    std::vector<std::string> Requests() const;
    int HandshakeFailures() const;
    // Connections accepted so far; counted before the handshake, so a client that has
    // seen the server's certificate is always counted.
    int Connections() const;
    // Called with all requests so far after each one is recorded, before the answer.
    void SetCaptureFile(std::string path);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro::test
