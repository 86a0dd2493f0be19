// What the operator's side keeps (API tokens), behind an interface of its own so it
// follows whichever engine keeps the machines: SQLite (operator_store_sqlite.h) in the
// server's own database file, or a store in memory for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantoro::regserver {

// An API token as kept: never the token itself, only its SHA-256.
struct StoredToken {
    std::string name;
    std::array<unsigned char, 32> hash{};
    bool readOnly = false;
    std::vector<std::string> machines;  // raw identifiers; empty: every machine
    std::int64_t createdAt = 0;         // seconds since 1970
    std::optional<std::int64_t> lastUsed;
};

class OperatorStore {
  public:
    enum class Change { Done, Exists, Absent, Failed };

    virtual ~OperatorStore() = default;

    // Exists when the name is taken; Failed with `error` filled when the write fails.
    virtual Change AddToken(const StoredToken& token, std::string& error) = 0;
    virtual Change RemoveToken(const std::string& name, std::string& error) = 0;
    // Every token, sorted by name.
    virtual std::vector<StoredToken> Tokens() = 0;
    virtual Change SaveTokenUse(const std::string& name, std::int64_t at, std::string& error) = 0;
};

}  // namespace vantoro::regserver
