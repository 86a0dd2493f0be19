// How many registrations the server holds: at most so many in all, and at most so many
// made from one address (a home NAT with many machines fits; one host filling the
// database does not). An overwrite of an identifier already held is never a new one.
//
// The store keeps the address each registration came from, so the counts are rebuilt
// from it at start and survive a restart; rows kept before it recorded addresses count
// only towards the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "regserver/https/request_judge.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

struct RegistrationLimits {
    std::size_t perAddress = 256;
    std::size_t total = 1'000'000;
};

class RegistrationCaps {
  public:
    // Counts what `store` holds now.
    RegistrationCaps(RegistrationLimits limits, MachineStore& store);

    // The refusal for a registration of an identifier not yet held, or std::nullopt.
    std::optional<Answer> Check(const std::string& address) const;
    // After the store's outcome: a new identifier, one taken over (perhaps from another
    // address), one withdrawn.
    void Stored(const std::string& address, const std::string& id);
    void Replaced(const std::string& address, const std::string& id);
    void Removed(const std::string& id);
    // After expiry: counts again what the store still holds.
    void Resync(MachineStore& store);

  private:
    void Release(const std::string& id);
    void Take(const std::string& address, const std::string& id);

    RegistrationLimits limits_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> perAddress_;
    // id: the address it came from, as the key in perAddress_ (a node's key stays put,
    // and stays while any identifier counts towards it): one copy of each address. `pass`
    // is the last count that saw the identifier held; one that did not is dropped.
    struct Owner {
        const std::string* address;
        std::uint64_t pass;
    };
    std::unordered_map<std::string, Owner> owner_;
    std::uint64_t pass_ = 0;
};

}  // namespace vantoro::regserver
