// Registrations kept in SQLite: one row per identifier, each change its own transaction,
// committed with synchronous=FULL before the server answers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "regserver/form.h"

struct sqlite3;

namespace vantoro::regserver {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StoredRegistration {
    std::string id;
    std::string kap;
    std::string wkp;
    std::optional<std::string> akp;
};

class RegistrationStore {
  public:
    enum class Outcome { Stored, Replaced, Exists, Removed, Absent, Failed };

    // nullopt (and `error` filled) when the file cannot be opened or prepared.
    static std::optional<RegistrationStore> Open(const std::string& path, std::string& error);

    RegistrationStore(RegistrationStore&& other) noexcept;
    RegistrationStore& operator=(RegistrationStore&&) noexcept;
    ~RegistrationStore();

    // Exists when the identifier is taken and `reg.overwrites` is 0.
    Outcome Register(const Registration& reg, std::string& error);
    Outcome Withdraw(const std::string& id, std::string& error);
    std::optional<StoredRegistration> Find(const std::string& id);
    std::vector<std::string> Ids();
    // Removes registrations stored or overwritten more than `age` ago; how many, or -1
    // (and `error`) on failure.
    long Expire(std::chrono::seconds age, std::string& error);

  private:
    explicit RegistrationStore(SqliteHandle db);
    SqliteHandle db_;
    std::unique_ptr<std::mutex> mutex_;  // one connection, shared by the server's workers
};

}  // namespace vantoro::regserver
