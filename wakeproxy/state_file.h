// What the wake proxy must not forget across a restart: each arming (with the local port
// its keep-alives leave from, so the router's mapping and the server's record of it stay
// valid) and the nonces of the messages it accepted while they could still be replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proxy/wire.h"

namespace vantoro::proxy {

struct SavedArming {
    std::string keyName;
    ArmRequest request;
    std::uint16_t localPort = 0;
    bool woken = false;
};

struct SavedState {
    std::vector<SavedArming> armings;
    std::vector<std::pair<Nonce, std::int64_t>> nonces;
};

// DIR/armings, mode 0600, replaced whole: written to a temporary file, synced, renamed
// over the old one, and the folder synced. False and `error` when any step failed.
bool SaveState(const std::string& dir, const SavedState& state, std::string& error);

// The saved state; an empty one when there is no file yet. nullopt and `error` when the
// file cannot be read or is damaged.
std::optional<SavedState> LoadState(const std::string& dir, std::string& error);

}  // namespace vantoro::proxy
