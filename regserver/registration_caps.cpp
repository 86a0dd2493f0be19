#include "regserver/registration_caps.h"

#include <unordered_set>

namespace vantoro::regserver {

RegistrationCaps::RegistrationCaps(RegistrationLimits limits,
                                   const std::vector<StoredRegistration>& existing)
    : limits_(limits), total_(existing.size()) {}

std::optional<Answer> RegistrationCaps::Check(const std::string& address) const {
    const std::lock_guard lock(mutex_);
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
    const auto count = perAddress_.find(found->second);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
    owner_.erase(found);
}

void RegistrationCaps::Stored(const std::string& address, const std::string& id) {
    const std::lock_guard lock(mutex_);
    ++total_;
    Release(id);
    owner_[id] = address;
    ++perAddress_[address];
}

void RegistrationCaps::Replaced(const std::string& address, const std::string& id) {
    const std::lock_guard lock(mutex_);
    Release(id);
    owner_[id] = address;
    ++perAddress_[address];
}

void RegistrationCaps::Removed(const std::string& id) {
    const std::lock_guard lock(mutex_);
    if (total_ > 0) {
        --total_;
    }
    Release(id);
}

void RegistrationCaps::Resync(const std::vector<StoredRegistration>& rows) {
    std::unordered_set<std::string> held;
    held.reserve(rows.size());
    for (const StoredRegistration& row : rows) {
        held.insert(row.id);
    }
    const std::lock_guard lock(mutex_);
    total_ = rows.size();
    std::vector<std::string> gone;
    for (const auto& [id, address] : owner_) {
        if (held.count(id) == 0) {
            gone.push_back(id);
        }
    }
    for (const std::string& id : gone) {
        Release(id);
    }
}

}  // namespace vantoro::regserver
