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

// A primary with a synchronous streaming standby (pg_basebackup -R), each on a socket of its
// own in one temporary folder (no TCP), for failovers: the primary stopped as a crash
// would, the standby promoted. Run as "nobody" when the tests run as root; both stopped
// and the folder removed when the object goes.
class PgStandbyPair {
  public:
    // Both running, the standby streaming and confirmed as synchronous; nullptr with
    // `error` filled when PostgreSQL is not installed or either does not start.
    static std::unique_ptr<PgStandbyPair> Start(std::string& error);
    // The database "vantoro" through both hosts, the writable one chosen: the layout the
    // deployment guide recommends.
    std::string ConnectionString() const;
    // Only the primary, or only the standby (read-only until promoted).
    std::string PrimaryOnly() const;
    std::string StandbyOnly() const;
    // The primary stopped at once (pg_ctl stop -m immediate).
    bool StopPrimaryNow(std::string& error);
    // The standby made the primary (pg_ctl promote, waiting until it accepts writes).
    bool PromoteStandby(std::string& error);

    PgStandbyPair(std::string dir, std::string bin, std::string user);
    ~PgStandbyPair();
    PgStandbyPair(const PgStandbyPair&) = delete;
    PgStandbyPair& operator=(const PgStandbyPair&) = delete;

  private:
    std::string dir_;
    std::string bin_;
    std::string user_;
};

}  // namespace vantoro::test
