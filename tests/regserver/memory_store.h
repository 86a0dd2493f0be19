// A MachineStore kept in memory, for tests: the whole server runs on it unchanged, which
// is what the store interface promises.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "regserver/store/machine_store.h"

namespace vantoro::regserver::test {

class MemoryStore final : public MachineStore {
  public:
    Outcome Register(const Registration& reg, std::string& error) override;
    Outcome Withdraw(const std::string& id, std::string& error) override;
    long Expire(std::chrono::seconds age, std::string& error) override;
    std::optional<StoredRegistration> Find(const std::string& id) override;
    std::vector<StoredRegistration> All() override;
    std::vector<StoredRegistration> Page(const std::string& from, std::size_t limit) override;
    std::size_t CountStartingWith(const std::string& prefix) override;
    std::optional<std::string> IdStartingWith(const std::string& prefix, std::size_t skip) override;
    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override;
    void SetChangeListener(ChangeListener listener) override;
    // Moves a registration's time back, as if it had been made `seconds` earlier.
    void Backdate(const std::string& id, std::int64_t seconds);

  private:
    void Changed(const std::string& id);

    std::mutex mutex_;
    std::map<std::string, StoredRegistration> rows_;
    ChangeListener listener_;
};

}  // namespace vantoro::regserver::test
