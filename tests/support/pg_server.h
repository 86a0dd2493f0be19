// A private PostgreSQL for tests: initdb in a temporary folder, served on a Unix socket in
// that folder only (no TCP at all), run as "nobody" when the tests run as root (postgres
// refuses root), never a system service; stopped and removed when the test program ends.
// Each test takes a fresh database of its own on it.
#pragma once

#include <memory>
#include <string>

namespace vantoro::test {

class PgTestServer {
  public:
    // The program's server, started at the first call; nullptr with `error` filled when
    // PostgreSQL is not installed or does not start.
    static PgTestServer* Shared(std::string& error);

    // A new, empty database; its connection string ("postgresql://..."), or empty with
    // `error` filled.
    std::string NewDatabase(std::string& error);
    // The folder the server's socket is in.
    const std::string& SocketDir() const { return dir_; }
    // Stops the server at once (as a crash would) and starts it again on the same
    // folder and data; false with `error` filled when it fails.
    bool StopNow(std::string& error);
    bool StartAgain(std::string& error);

    PgTestServer(std::string dir, std::string bin, std::string user);
    ~PgTestServer();  // stops the server and removes its folder
    PgTestServer(const PgTestServer&) = delete;
    PgTestServer& operator=(const PgTestServer&) = delete;

  private:
    std::string dir_;
    std::string bin_;
    std::string user_;  // empty: run as ourselves
    int databases_ = 0;
};

}  // namespace vantoro::test
