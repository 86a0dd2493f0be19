#include "tests/regserver/memory_operator_store.h"

#include <algorithm>

namespace vantoro::regserver::test {

OperatorStore::Change MemoryOperatorStore::AddToken(const StoredToken& token, std::string&) {
    const std::lock_guard lock(mutex_);
    StoredToken kept = token;
    std::sort(kept.machines.begin(), kept.machines.end());
    kept.machines.erase(std::unique(kept.machines.begin(), kept.machines.end()),
                        kept.machines.end());
    return tokens_.emplace(token.name, std::move(kept)).second ? Change::Done : Change::Exists;
}

OperatorStore::Change MemoryOperatorStore::RemoveToken(const std::string& name, std::string&) {
    const std::lock_guard lock(mutex_);
    return tokens_.erase(name) > 0 ? Change::Done : Change::Absent;
}

std::vector<StoredToken> MemoryOperatorStore::Tokens() {
    const std::lock_guard lock(mutex_);
    std::vector<StoredToken> out;
    for (const auto& [name, token] : tokens_) {
        out.push_back(token);
    }
    return out;
}

OperatorStore::Change MemoryOperatorStore::SaveTokenUse(const std::string& name, std::int64_t at,
                                                        std::string&) {
    const std::lock_guard lock(mutex_);
    const auto it = tokens_.find(name);
    if (it == tokens_.end()) {
        return Change::Absent;
    }
    it->second.lastUsed = at;
    return Change::Done;
}

}  // namespace vantoro::regserver::test
