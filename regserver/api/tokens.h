// API tokens: made at random, handed out once, kept only as their SHA-256 in the operator
// store, and checked against every kept hash in constant time. A revoked token fails its
// very next request: the table in memory is the one every check reads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

struct TokenScope {
    bool readOnly = false;
    std::vector<std::string> machines;  // raw identifiers; empty: every machine
    bool Covers(const std::string& id) const;
};

struct TokenInfo {
    std::string name;
    TokenScope scope;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> lastUsed;
};

// Letters, digits, '.', '_' and '-', 1 to 64 of them: a name is one word on a line.
bool ValidTokenName(std::string_view name);

class Tokens {
  public:
    // `wallClock` (seconds since 1970) empty: the system's clock.
    explicit Tokens(OperatorStore& store, std::function<std::int64_t()> wallClock = {});

    // Reads the kept tokens (a store that cannot be read gives none: no token works).
    void Load();
    // With a store other servers write too: every check and list reads the tokens again
    // first, so one revoked or added through another server holds here at once.
    void ReadThrough(bool on);
    // A new token's secret, or nullopt with `error` filled (bad or taken name, store).
    std::optional<std::string> Add(const std::string& name, TokenScope scope, std::string& error);
    // false with `error` filled when there is no such token or the store fails.
    bool Revoke(const std::string& name, std::string& error);
    std::vector<TokenInfo> List();
    // The token `secret` is, with its use recorded; nullopt when it is none of them.
    std::optional<TokenInfo> Check(std::string_view secret);

  private:
    struct Entry {
        StoredToken kept;
        std::int64_t savedUse = 0;  // the last use written to the store
    };
    std::int64_t Now() const;
    // Load's work, the caller holding `mutex_`; uses seen here and not yet written stay.
    void Reload();

    OperatorStore& store_;
    std::function<std::int64_t()> wallClock_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    bool readThrough_ = false;
};

}  // namespace vantoro::regserver
