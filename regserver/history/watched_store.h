// A MachineStore that passes everything to another one and tells the wake history when a
// machine registers again or withdraws: what a woken machine's client does on resume.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

class WatchedStore final : public MachineStore {
  public:
    // `how` is "registration" or "withdrawal"; called after the change is committed.
    using Returned = std::function<void(const std::string& id, const std::string& how)>;
    WatchedStore(MachineStore& inner, Returned returned)
        : inner_(inner), returned_(std::move(returned)) {}

    Outcome Register(const Registration& reg, std::string& error) override {
        const Outcome outcome = inner_.Register(reg, error);
        if (outcome == Outcome::Stored || outcome == Outcome::Replaced) {
            Tell(reg.id, "registration");
        }
        return outcome;
    }
    Outcome Withdraw(const std::string& id, std::string& error) override {
        const Outcome outcome = inner_.Withdraw(id, error);
        if (outcome == Outcome::Removed) {
            Tell(id, "withdrawal");
        }
        return outcome;
    }
    long Expire(std::chrono::seconds age, std::string& error) override {
        return inner_.Expire(age, error);
    }
    std::optional<StoredRegistration> Find(const std::string& id) override {
        return inner_.Find(id);
    }
    std::vector<StoredRegistration> All() override { return inner_.All(); }
    void ForEach(const std::function<void(const StoredRegistration&)>& visit) override {
        inner_.ForEach(visit);
    }
    std::vector<StoredRegistration> Page(const std::string& from, std::size_t limit) override {
        return inner_.Page(from, limit);
    }
    std::size_t CountStartingWith(const std::string& prefix) override {
        return inner_.CountStartingWith(prefix);
    }
    std::optional<std::string> IdStartingWith(const std::string& prefix,
                                              std::size_t skip) override {
        return inner_.IdStartingWith(prefix, skip);
    }
    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override {
        return inner_.SaveSeen(seen, error);
    }
    void SetChangeListener(ChangeListener listener) override {
        inner_.SetChangeListener(std::move(listener));
    }

    // Inside a group a change holds only once the group commits: a return is told then,
    // and never for a group that was rolled back. Groups run on the one store thread.
    bool BeginGroup(std::string& error) override {
        inGroup_ = true;
        held_.clear();
        if (inner_.BeginGroup(error)) {
            return true;
        }
        inGroup_ = false;
        return false;
    }
    bool EndGroup(std::string& error) override {
        const bool committed = inner_.EndGroup(error);
        inGroup_ = false;
        std::vector<std::pair<std::string, const char*>> held;
        held.swap(held_);
        if (committed) {
            for (const auto& [id, how] : held) {
                returned_(id, how);
            }
        }
        return committed;
    }

  private:
    void Tell(const std::string& id, const char* how) {
        if (inGroup_) {
            held_.emplace_back(id, how);
        } else {
            returned_(id, how);
        }
    }

    MachineStore& inner_;
    Returned returned_;
    bool inGroup_ = false;
    std::vector<std::pair<std::string, const char*>> held_;
};

}  // namespace vantoro::regserver
