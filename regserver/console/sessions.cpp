/*
 * Makes and checks web console sessions. Tokens are 32 random bytes from libsodium written as hex,
 * and sessions are kept in a map keyed by their cookie token, each with its own CSRF token. Create
 * drops expired sessions and evicts the least recently used before adding one, while Find restarts
 * a live session's idle clock or removes an expired one. Token comparisons go through
 * sodium_memcmp.
 */
#include "regserver/console/sessions.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vantoro::regserver {

std::string RandomToken() {
    // sodium_init is safe to call again once it has succeeded; a negative result means it failed.
    if (sodium_init() < 0) {
        std::abort();  // no random source: no session may be made at all
    }
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // 65 bytes: sodium_bin2hex writes 64 hex digits plus a terminating NUL, and the string keeps
    // only the 64 digits.
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    return std::string(hex.data(), 64);
}

bool TokensEqual(std::string_view a, std::string_view b) {
    // Empty tokens never match, so a session with an empty CSRF token cannot be satisfied by an
    // empty form field.
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SessionStore::Expired(const ConsoleSession& s, SteadyTime now) const {
    // Either limit alone expires a session, and reaching a limit exactly already counts.
    return now - s.lastUsed >= limits_.idle || now - s.created >= limits_.lifetime;
}

std::string SessionStore::Create(SteadyTime now) {
    std::erase_if(sessions_, [&](const auto& entry) { return Expired(entry.second, now); });
    // Evicts by oldest lastUsed until there is room, so after the insert there are at most
    // maxSessions; with 64 live and a limit of 64, one goes.
    while (!sessions_.empty() && sessions_.size() >= limits_.maxSessions) {
        const auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.lastUsed < b.second.lastUsed; });
        sessions_.erase(oldest);
    }
    std::string token = RandomToken();
    // The CSRF token is drawn separately from the cookie token.
    sessions_[token] = ConsoleSession{RandomToken(), now, now, {}, {}, {}};
    return token;
}

ConsoleSession* SessionStore::Find(std::string_view token, SteadyTime now) {
    // Anything not 64 characters long cannot be a token.
    if (token.size() != 64) {
        return nullptr;
    }
    const auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) {
        return nullptr;
    }
    if (Expired(it->second, now)) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second.lastUsed = now;
    return &it->second;
}

void SessionStore::Remove(std::string_view token) {
    sessions_.erase(std::string(token));
}

bool SessionStore::CsrfMatches(const ConsoleSession& session, std::string_view presented) {
    return TokensEqual(session.csrf, presented);
}

}  // namespace vantoro::regserver
