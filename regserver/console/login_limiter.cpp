#include "regserver/console/login_limiter.h"

#include <algorithm>

namespace vantoro::regserver {
namespace {

std::chrono::seconds Until(SteadyTime when, SteadyTime now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(when - now);
    return std::max(left, std::chrono::seconds(1));
}

}  // namespace

void LoginLimiter::Age(std::deque<SteadyTime>& failures, std::chrono::seconds window,
                       SteadyTime now) const {
    while (!failures.empty() && now - failures.front() >= window) {
        failures.pop_front();
    }
}

void LoginLimiter::MakeRoom() {
    while (sources_.size() >= limits_.maxSources) {
        auto stalest = sources_.end();
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
            if (it->second.inFlight == 0 &&
                (stalest == sources_.end() || it->second.lastSeen < stalest->second.lastSeen)) {
                stalest = it;
            }
        }
        if (stalest == sources_.end()) {
            return;
        }
        sources_.erase(stalest);
    }
}

std::optional<std::chrono::seconds> LoginLimiter::Admit(const std::string& source, SteadyTime now) {
    Age(globalFailures_, limits_.globalWindow, now);
    if (globalFailures_.size() >= limits_.globalFailures) {
        return Until(globalFailures_.front() + limits_.globalWindow, now);
    }
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        MakeRoom();
        it = sources_.emplace(source, Record{}).first;
    }
    Record& record = it->second;
    record.lastSeen = now;
    Age(record.failures, limits_.sourceWindow, now);
    if (record.failures.size() >= limits_.sourceFailures) {
        return Until(record.failures.front() + limits_.sourceWindow, now);
    }
    if (record.inFlight >= limits_.concurrentPerSource ||
        globalInFlight_ >= limits_.concurrentGlobal) {
        return std::chrono::seconds(1);
    }
    ++record.inFlight;
    ++globalInFlight_;
    return std::nullopt;
}

void LoginLimiter::Finish(const std::string& source, bool succeeded, SteadyTime now) {
    if (globalInFlight_ > 0) {
        --globalInFlight_;
    }
    const auto it = sources_.find(source);
    if (it == sources_.end()) {
        return;
    }
    Record& record = it->second;
    if (record.inFlight > 0) {
        --record.inFlight;
    }
    record.lastSeen = now;
    if (succeeded) {
        record.failures.clear();
        return;
    }
    record.failures.push_back(now);
    globalFailures_.push_back(now);
}

}  // namespace vantoro::regserver
