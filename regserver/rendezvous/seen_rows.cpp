/*
 * Converts UDP endpoints to and from the address-text-and-port form the store keeps. It also folds
 * a newer batch of last-seen rows into an older one, so each identifier ends up as one row, in the
 * order it was first met.
 */
#include "regserver/rendezvous/seen_rows.h"

#include <string>
#include <unordered_map>
#include <utility>

namespace vantoro::regserver {

SavedEndpoint ToSaved(const UdpEndpoint& endpoint) {
    return {endpoint.address().to_string(), endpoint.port()};
}

std::optional<UdpEndpoint> FromSaved(const std::optional<SavedEndpoint>& saved) {
    if (!saved) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    // This overload of make_address reports a bad address through `ec` instead of throwing, so an
    // unparsable stored address yields nullopt.
    const auto address = boost::asio::ip::make_address(saved->address, ec);
    if (ec) {
        return std::nullopt;
    }
    return UdpEndpoint(address, saved->port);
}

std::vector<MachineStore::Seen> MergeSeenRows(std::vector<MachineStore::Seen> older,
                                              std::vector<MachineStore::Seen> newer) {
    if (older.empty()) {
        return newer;
    }
    // Maps each identifier to its row index. If `older` holds duplicates, its last one becomes the
    // merge target, and rows appended from `newer` are indexed too.
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < older.size(); ++i) {
        at[older[i].id] = i;
    }
    for (MachineStore::Seen& row : newer) {
        const auto found = at.find(row.id);
        if (found == at.end()) {
            at[row.id] = older.size();
            older.push_back(std::move(row));
            continue;
        }
        MachineStore::Seen& old = older[found->second];
        // A same-kap row without an endpoint is time-only, so it inherits the endpoint still to be
        // written. A different kap replaces the old row whole.
        if (old.kap == row.kap && !row.endpoint) {
            row.endpoint = std::move(old.endpoint);
        }
        old = std::move(row);
    }
    return older;
}

}  // namespace vantoro::regserver
