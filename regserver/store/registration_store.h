// Registrations kept in SQLite: one row per identifier, each change its own transaction,
// committed with synchronous=FULL before the server answers. The embedded engine behind
// MachineStore.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "regserver/store/machine_store.h"
#include "regserver/store/sqlite.h"

namespace vantoro::regserver {

class RegistrationStore final : public MachineStore {
  public:
    // nullopt (and `error` filled) when the file cannot be opened or prepared.
    static std::optional<RegistrationStore> Open(const std::string& path, std::string& error);

    RegistrationStore(RegistrationStore&& other) noexcept;
    RegistrationStore& operator=(RegistrationStore&&) noexcept;
    ~RegistrationStore() override;

    Outcome Register(const Registration& reg, std::string& error) override;
    Outcome Withdraw(const std::string& id, std::string& error) override;
    std::optional<StoredRegistration> Find(const std::string& id) override;
    std::vector<StoredRegistration> All() override;
    void ForEach(const std::function<void(const StoredRegistration&)>& visit) override;
    std::vector<StoredRegistration> Page(const std::string& from, std::size_t limit) override;
    std::size_t CountStartingWith(const std::string& prefix) override;
    std::optional<std::string> IdStartingWith(const std::string& prefix, std::size_t skip) override;
    std::vector<std::string> Ids();
    // Removes registrations stored or overwritten more than `age` ago; how many, or -1
    // (and `error`) on failure.
    long Expire(std::chrono::seconds age, std::string& error) override;

    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override;
    void SetChangeListener(ChangeListener listener) override;
    bool BeginGroup(std::string& error) override;
    bool EndGroup(std::string& error) override;

  private:
    struct Kept;  // the statements every change and look-up runs, prepared once
    RegistrationStore(SqliteHandle db, std::unique_ptr<Kept> kept);
    SqliteHandle db_;
    std::unique_ptr<Kept> kept_;  // after db_: finalized before the connection closes
    Outcome RegisterLocked(const Registration& reg, std::string& error);
    void Changed(const std::string& id);
    // One connection, shared by the server's workers; held from BeginGroup to EndGroup by
    // the thread that groups, whose own calls in between take it again.
    std::unique_ptr<std::recursive_mutex> mutex_;
    ChangeListener listener_;
    bool grouped_ = false;
    std::vector<std::string> groupChanges_;  // told once the group commits
};

}  // namespace vantoro::regserver
