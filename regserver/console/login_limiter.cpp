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
    if (record.inFlight >= limits_.concurrentPerSource) {
        return std::chrono::seconds(1);
    }
    ++record.inFlight;
    ++globalInFlight_;
    return std::nullopt;
}

std::chrono::milliseconds LoginLimiter::Pace(SteadyTime now) {
    Age(globalFailures_, limits_.globalWindow, now);
    // globalInFlight_ counts this attempt already.
    if (globalFailures_.size() < limits_.globalFailures &&
        globalInFlight_ <= limits_.concurrentGlobal) {
        // The schedule starts from the latest unpaced check once pacing begins.
        nextSlot_ = std::max(nextSlot_, now + limits_.globalSpacing);
        return std::chrono::milliseconds::zero();
    }
    const SteadyTime slot = std::max(now, nextSlot_);
    nextSlot_ = slot + limits_.globalSpacing;
    return std::chrono::duration_cast<std::chrono::milliseconds>(slot - now);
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
