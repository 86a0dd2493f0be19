/*
 * Counts stored registrations in all and per source address, and refuses new ones through Check
 * once a limit is reached. Stored, Replaced and Removed follow the store's outcomes, and Resync
 * recounts from the store. `owner_` maps each identifier to a pointer at its address's key in
 * `perAddress_`. Releasing an identifier lowers that address's count, and an address is erased
 * once its count reaches zero. All three maps are guarded by `mutex_`.
 */
#include "regserver/registration_caps.h"

#include <unordered_set>
#include <utility>
#include <vector>

namespace vantoro::regserver {

RegistrationCaps::RegistrationCaps(RegistrationLimits limits, MachineStore& store)
    : limits_(limits) {
    Resync(store);
}

std::optional<Answer> RegistrationCaps::Check(const std::string& address) const {
    const std::lock_guard lock(mutex_);
    // The total limit is checked first and answers 503. The per-address limit answers 429. With
    // perAddress = 256, an address already holding 256 is refused; an address not in the map holds
    // zero and passes.
    if (total_ >= limits_.total) {
        return Answer{503, "Refused: the server holds as many registrations as it may", {}};
    }
    const auto found = perAddress_.find(address);
    if (found != perAddress_.end() && found->second >= limits_.perAddress) {
        return Answer{
            429, "Refused: this address holds as many registrations as one address may", {}};
    }
    return std::nullopt;
}

void RegistrationCaps::Release(const std::string& id) {
    const auto found = owner_.find(id);
    if (found == owner_.end()) {
        return;
    }
    // The pointer is read before `owner_.erase`, and the count is found through it. Keys in an
    // unordered_map do not move on rehash, so the pointer stays valid for as long as its entry
    // exists.
    const auto count = perAddress_.find(*found->second);
    owner_.erase(found);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
}

void RegistrationCaps::Take(const std::string& address, const std::string& id) {
    // An identifier is first released from the address it held, so a takeover moves its count to
    // the new address instead of counting it twice.
    Release(id);
    const auto count = perAddress_.try_emplace(address, 0).first;
    ++count->second;
    owner_[id] = &count->first;
}

void RegistrationCaps::Stored(const std::string& address, const std::string& id) {
    const std::lock_guard lock(mutex_);
    ++total_;
    Take(address, id);
}

void RegistrationCaps::Replaced(const std::string& address, const std::string& id) {
    const std::lock_guard lock(mutex_);
    Take(address, id);
}

void RegistrationCaps::Removed(const std::string& id) {
    const std::lock_guard lock(mutex_);
    // The count never goes below zero, even if a removal arrives for a registration that was not
    // counted.
    if (total_ > 0) {
        --total_;
    }
    Release(id);
}

void RegistrationCaps::Resync(MachineStore& store) {
    // A row with its address counts for it; one without keeps what this run saw, if
    // anything (a store that does not record addresses).
    std::size_t total = 0;
    std::unordered_set<std::string> held;
    std::vector<std::pair<std::string, std::string>> sourced;
    // The store is read before the lock is taken. Every row counts towards the total, whether or
    // not it has an address.
    store.ForEach([&](const StoredRegistration& row) {
        ++total;
        if (row.source.empty()) {
            held.insert(row.id);
        } else {
            sourced.emplace_back(row.id, row.source);
        }
    });
    const std::lock_guard lock(mutex_);
    total_ = total;
    std::vector<std::string> gone;
    // Every owner not in `held` is released. That covers identifiers gone from the store and those
    // with an address, which are taken again just below, so only rows without an address keep what
    // this run recorded.
    for (const auto& [id, address] : owner_) {
        if (held.count(id) == 0) {
            gone.push_back(id);
        }
    }
    for (const std::string& id : gone) {
        Release(id);
    }
    for (const auto& [id, address] : sourced) {
        Take(address, id);
    }
}

}  // namespace vantoro::regserver
