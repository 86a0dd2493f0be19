#include "regserver/registrations/registration_caps.h"

namespace vantoro::regserver {

RegistrationCaps::RegistrationCaps(RegistrationLimits limits, MachineStore& store)
    : limits_(limits) {
    Resync(store);
}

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
    const auto count = perAddress_.find(*found->second.address);
    owner_.erase(found);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
}

void RegistrationCaps::Take(const std::string& address, const std::string& id) {
    Release(id);
    const auto count = perAddress_.try_emplace(address, 0).first;
    ++count->second;
    owner_[id] = {&count->first, pass_};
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
    if (total_ > 0) {
        --total_;
    }
    Release(id);
}

void RegistrationCaps::Resync(MachineStore& store) {
    // Row by row, nothing of the store copied out at once: a row with its address counts
    // for it; one without keeps what this run saw, if anything (rows from before addresses
    // were kept, or a store that keeps none). Whatever no row claimed is gone.
    std::uint64_t pass = 0;
    {
        const std::lock_guard lock(mutex_);
        pass = ++pass_;
    }
    std::size_t total = 0;
    store.ForEach([&](const StoredRegistration& row) {
        ++total;
        const std::lock_guard lock(mutex_);
        const auto found = owner_.find(row.id);
        if (!row.source.empty() &&
            (found == owner_.end() || *found->second.address != row.source)) {
            Take(row.source, row.id);
        } else if (found != owner_.end()) {
            found->second.pass = pass;
        }
    });
    const std::lock_guard lock(mutex_);
    total_ = total;
    for (auto it = owner_.begin(); it != owner_.end();) {
        // Taken since this count began (pass_ moved on only if another count started).
        if (it->second.pass >= pass) {
            ++it;
            continue;
        }
        const auto count = perAddress_.find(*it->second.address);
        if (count != perAddress_.end() && --count->second == 0) {
            perAddress_.erase(count);
        }
        it = owner_.erase(it);
    }
}

}  // namespace vantoro::regserver
