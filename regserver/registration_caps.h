// How many registrations the server holds: at most so many in all, and at most so many
// made from one address (a home NAT with many machines fits; one host filling the
// database does not). An overwrite of an identifier already held is never a new one.
//
// The store keeps no source address, so a registration counts against the address it
// came from in this run; those loaded at start count only towards the total.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "regserver/machine_store.h"
#include "regserver/request_judge.h"

namespace vantoro::regserver {

struct RegistrationLimits {
    std::size_t perAddress = 256;
    std::size_t total = 1'000'000;
};

class RegistrationCaps {
  public:
    RegistrationCaps(RegistrationLimits limits, const std::vector<StoredRegistration>& existing);

    // The refusal for a registration of an identifier not yet held, or std::nullopt.
    std::optional<Answer> Check(const std::string& address) const;
    // After the store's outcome: a new identifier, one taken over (perhaps from another
    // address), one withdrawn.
    void Stored(const std::string& address, const std::string& id);
    void Replaced(const std::string& address, const std::string& id);
    void Removed(const std::string& id);
    // After expiry: what the store still holds.
    void Resync(const std::vector<StoredRegistration>& rows);

  private:
    void Release(const std::string& id);

    RegistrationLimits limits_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::string> owner_;  // id: address it came from
    std::unordered_map<std::string, std::size_t> perAddress_;
};

}  // namespace vantoro::regserver
