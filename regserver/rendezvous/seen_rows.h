// Where and when machines were last heard from, between the rendezvous's table and the
// store: endpoints as the store keeps them, and rows waiting for the writer merged.
#pragma once

#include <optional>
#include <vector>

#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/machine_store.h"

namespace vantoro::regserver {

SavedEndpoint ToSaved(const UdpEndpoint& endpoint);
// std::nullopt for none, or for an address the store holds that does not parse.
std::optional<UdpEndpoint> FromSaved(const std::optional<SavedEndpoint>& saved);

// One row per identifier, the newer news winning: a later time-only row keeps the
// endpoint an earlier row still has to write, and a new registration (another
// keep-alive pattern) replaces whatever the old one left.
std::vector<MachineStore::Seen> MergeSeenRows(std::vector<MachineStore::Seen> older,
                                              std::vector<MachineStore::Seen> newer);

}  // namespace vantoro::regserver
