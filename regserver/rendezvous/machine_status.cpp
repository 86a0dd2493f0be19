// What the rendezvous knows of its machines: the list, a page of it, one machine's status.
#include "regserver/rendezvous/rendezvous.h"
#include "regserver/rendezvous/rendezvous_impl.h"

namespace vantoro::regserver {

std::optional<std::string> NextPageFrom(const std::vector<StoredRegistration>& rows,
                                        std::size_t limit) {
    if (rows.empty() || rows.size() < limit) {
        return std::nullopt;
    }
    return rows.back().id + std::string(1, '\0');
}
std::vector<MachineStatus> Rendezvous::List() {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    std::vector<MachineStatus> out;
    // The copy takes the lock the UDP loop needs a thousand buckets at a time, and the
    // sort runs outside it: a list of a million machines never holds acks back for long.
    // Between two turns the table may change; a bucket keeps its rows until a rehash, and
    // a rehash starts the copy over (after a few, the rest is copied in one turn).
    constexpr std::size_t kBucketsPerTurn = 1024;
    std::size_t buckets = 0;
    std::size_t bucket = 0;
    for (int restarts = 0;;) {
        impl.LetTheLoopIn();
        const std::lock_guard lock(impl.mutex);
        if (impl.table.bucket_count() != buckets) {
            ++restarts;
            out.clear();
            out.reserve(impl.table.size());
            buckets = impl.table.bucket_count();
            bucket = 0;
        }
        const std::size_t end =
            restarts > 4 ? buckets : std::min(buckets, bucket + kBucketsPerTurn);
        for (; bucket < end; ++bucket) {
            for (auto it = impl.table.begin(bucket); it != impl.table.end(bucket); ++it) {
                const Impl::Machine& m = it->second;
                out.push_back({it->first, m.registeredAt, m.hasAck, m.endpoint, m.lastSeen,
                               impl.Reachable(m, now), m.heardHere});
            }
        }
        if (bucket >= buckets) {
            break;
        }
    }
    std::sort(out.begin(), out.end(),
              [](const MachineStatus& a, const MachineStatus& b) { return a.id < b.id; });
    return out;
}

ListPage Rendezvous::Page(const std::string& from, std::size_t limit) {
    const std::vector<StoredRegistration> rows = impl_->store.Page(from, limit);
    return {Statuses(rows), NextPageFrom(rows, limit)};
}

std::vector<MachineStatus> Rendezvous::Statuses(const std::vector<StoredRegistration>& rows) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    std::vector<MachineStatus> out;
    out.reserve(rows.size());
    impl.LetTheLoopIn();
    const std::lock_guard lock(impl.mutex);
    for (const StoredRegistration& row : rows) {
        const auto found = impl.table.find(row.id);
        if (found != impl.table.end()) {
            const Impl::Machine& m = found->second;
            out.push_back({row.id, m.registeredAt, m.hasAck, m.endpoint, m.lastSeen,
                           impl.Reachable(m, now), m.heardHere});
        }
    }
    return out;
}

std::optional<MachineStatus> Rendezvous::Status(const std::string& id) {
    Impl& impl = *impl_;
    const std::int64_t now = impl.Now();
    const std::lock_guard lock(impl.mutex);
    const auto found = impl.table.find(id);
    if (found == impl.table.end()) {
        return std::nullopt;
    }
    const Impl::Machine& m = found->second;
    return MachineStatus{id,         m.registeredAt,         m.hasAck,   m.endpoint,
                         m.lastSeen, impl.Reachable(m, now), m.heardHere};
}

}  // namespace vantoro::regserver
