/*
 * Serves long machine lists a page at a time and limits how many run at once through a shared
 * counter. Counts and positions under a prefix come from the index when one is given, otherwise
 * from walking pages in order.
 */
#include "regserver/rendezvous/machine_lists.h"

#include <utility>

namespace vantoro::regserver {

MachineLists::MachineLists(ListPageSource source, std::size_t maxRunning, ListIndex index)
    : source_(std::move(source)),
      index_(std::move(index)),
      maxRunning_(maxRunning),
      running_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// The compare-exchange raises the count only while it is below the bound; a failed compare reloads
// `now` and checks it again.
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

void MachineLists::Walk(const std::string& prefix,
                        const std::function<bool(const std::string&)>& visit) const {
    // Identifiers in order from the prefix on: the matching ones come first, together.
    for (std::optional<std::string> from = prefix; from;) {
        // Pages default to kListPageRows; `next` empty ends the loop.
        ListPage read = Read(*from);
        from = std::move(read.next);
        for (const MachineStatus& m : read.machines) {
            // Identifiers come in order, so the first one without the prefix means no more match.
            if (!m.id.starts_with(prefix) || !visit(m.id)) {
                return;
            }
        }
    }
}

std::size_t MachineLists::Count(const std::string& prefix) const {
    if (index_.count) {
        // With an index, no page is read.
        return index_.count(prefix);
    }
    std::size_t count = 0;
    Walk(prefix, [&count](const std::string&) {
        ++count;
        return true;
    });
    return count;
}

std::optional<std::string> MachineLists::At(const std::string& prefix, std::size_t skip) const {
    if (index_.at) {
        return index_.at(prefix, skip);
    }
    std::optional<std::string> found;
    std::size_t seen = 0;
    Walk(prefix, [&](const std::string& id) {
        // A skip of 0 takes the first match; returning false then stops the walk.
        if (seen++ == skip) {
            found = id;
        }
        return !found;
    });
    return found;
}

}  // namespace vantoro::regserver
