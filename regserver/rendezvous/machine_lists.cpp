#include "regserver/rendezvous/machine_lists.h"

#include <utility>

namespace vantoro::regserver {

MachineLists::MachineLists(ListPageSource source, std::size_t maxRunning)
    : source_(std::move(source)),
      maxRunning_(maxRunning),
      running_(std::make_shared<std::atomic<std::size_t>>(0)) {}

MachineLists::Turn MachineLists::Begin() {
    std::size_t now = running_->load();
    do {
        if (now >= maxRunning_) {
            return nullptr;
        }
    } while (!running_->compare_exchange_weak(now, now + 1));
    // The counter outlives this object if a list does.
    return Turn(static_cast<void*>(running_.get()),
                [running = running_](void*) { running->fetch_sub(1); });
}

ListPage MachineLists::Read(const std::string& from, std::size_t limit) const {
    return source_(from, limit);
}

}  // namespace vantoro::regserver
