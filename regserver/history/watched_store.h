// A MachineStore that passes everything to another one and tells the wake history when a
// machine registers again or withdraws: what a woken machine's client does on resume.
#pragma once

#include <functional>
#include <string>

#include "regserver/machine_store.h"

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
            returned_(reg.id, "registration");
        }
        return outcome;
    }
    Outcome Withdraw(const std::string& id, std::string& error) override {
        const Outcome outcome = inner_.Withdraw(id, error);
        if (outcome == Outcome::Removed) {
            returned_(id, "withdrawal");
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
    bool SaveSeen(const std::vector<Seen>& seen, std::string& error) override {
        return inner_.SaveSeen(seen, error);
    }
    void SetChangeListener(ChangeListener listener) override {
        inner_.SetChangeListener(std::move(listener));
    }

  private:
    MachineStore& inner_;
    Returned returned_;
};

}  // namespace vantoro::regserver
