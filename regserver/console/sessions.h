// Sessions of the web console: a random token in a cookie, its expiry kept on the server,
// and a second random token per session that every state-changing form must carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantoro::regserver {

using SteadyTime = std::chrono::steady_clock::time_point;

// 32 bytes from the system's random source, as 64 lowercase hex digits.
std::string RandomToken();

// Equal length and equal bytes, in time that does not depend on where they differ.
bool TokensEqual(std::string_view a, std::string_view b);

struct SessionLimits {
    std::chrono::seconds idle{30 * 60};       // unused this long: gone
    std::chrono::seconds lifetime{8 * 3600};  // however busy: gone
    std::size_t maxSessions = 64;             // beyond this the oldest is dropped
};

struct ConsoleSession {
    std::string csrf;
    SteadyTime created;
    SteadyTime lastUsed;
    std::string flash;         // an outcome shown once, on the next page
    std::string operatorName;  // who logged in; empty with the single console password
    std::string stamp;         // the operator's account stamp when the session was made
};

class SessionStore {
  public:
    explicit SessionStore(SessionLimits limits = {}) : limits_(limits) {}

    // A new session; returns its cookie token.
    std::string Create(SteadyTime now);
    // The live session of `token` (its idle clock restarted), or nullptr when unknown or
    // expired; an expired one is removed. The pointer holds until the next call.
    ConsoleSession* Find(std::string_view token, SteadyTime now);
    void Remove(std::string_view token);
    // The session's CSRF token matches `presented`.
    static bool CsrfMatches(const ConsoleSession& session, std::string_view presented);
    std::size_t Size() const { return sessions_.size(); }

  private:
    bool Expired(const ConsoleSession& s, SteadyTime now) const;
    SessionLimits limits_;
    std::unordered_map<std::string, ConsoleSession> sessions_;
};

}  // namespace vantoro::regserver
