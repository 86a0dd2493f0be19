// What the server keeps about each machine, behind one narrow interface: the HTTPS side
// registers and withdraws, the rendezvous reads patterns and saves where a machine was
// last heard from. SQLite (store.h) is the embedded engine; another one implements this
// class and nothing else changes.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/wake_protocol.h"

namespace vantoro::regserver {

// A pattern's length and alphabet and the identifier's room are the wake protocol's
// (base/wake_protocol.h), shared with the client that writes them.
using Pattern = std::array<char, wake::kPatternLength>;

// One registration as the client's form brings it (registrations/form.h reads it).
struct Registration {
    std::string id;  // raw bytes, never percent-decoded
    Pattern kap{};
    Pattern wkp{};
    std::optional<Pattern> akp;
    int overwrites = 0;  // how many "&OW=1" the client appended
    // Not from the form: the address the request came from, filled in by the server so
    // the store keeps it with the row. Empty when unknown.
    std::string source;
};

struct SavedEndpoint {
    std::string address;  // numeric, as inet_ntop writes it
    std::uint16_t port = 0;
    bool operator==(const SavedEndpoint&) const = default;
};

struct StoredRegistration {
    std::string id;
    std::string kap;
    std::string wkp;
    std::optional<std::string> akp;
    std::int64_t registeredAt = 0;  // seconds since 1970
    // Source of the latest valid keep-alive and its time, as last persisted. A new
    // registration (overwrite included) starts without them.
    std::optional<SavedEndpoint> endpoint;
    std::optional<std::int64_t> lastSeen;
    // The server that heard that keep-alive (its instance name), when the store keeps it:
    // a wake goes out from that server's socket, the one the machine's NAT lets in.
    std::string seenBy;
    // The address the registration came from, numeric; empty for rows kept before the
    // store recorded it. Counts towards that address's cap across restarts.
    std::string source;
};

// The first identifier past every one that starts with `prefix` (byte order), the end of
// the prefix's range on the key: nullopt when none is (an empty prefix, or all 0xFF bytes).
inline std::optional<std::string> PrefixRangeEnd(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) {
        prefix.pop_back();
    }
    if (prefix.empty()) {
        return std::nullopt;
    }
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

class MachineStore {
  public:
    enum class Outcome { Stored, Replaced, Exists, Removed, Absent, Failed };
    // Told the identifier after each committed change of a registration (stored,
    // replaced, withdrawn, expired), on the thread that made it, before that caller
    // returns: the rendezvous drops old patterns before the client hears "Success".
    using ChangeListener = std::function<void(const std::string& id)>;

    virtual ~MachineStore() = default;

    // Exists when the identifier is taken and `reg.overwrites` is 0.
    virtual Outcome Register(const Registration& reg, std::string& error) = 0;
    virtual Outcome Withdraw(const std::string& id, std::string& error) = 0;
    // Drops registrations older than `age`; how many, or -1 with `error` filled.
    virtual long Expire(std::chrono::seconds age, std::string& error) = 0;
    virtual std::optional<StoredRegistration> Find(const std::string& id) = 0;
    virtual std::vector<StoredRegistration> All() = 0;
    // Every registration, one at a time, without holding them all at once (a million rows
    // copied out together cost more than the server's own table of them). The default
    // goes through All(); an engine that can stream overrides it. `visit` must not call
    // back into the store.
    virtual void ForEach(const std::function<void(const StoredRegistration&)>& visit) {
        for (const StoredRegistration& row : All()) {
            visit(row);
        }
    }
    // At most `limit` registrations whose identifier sorts at or after `from` (byte order),
    // in that order: a long list read a page at a time, each page a short read. The
    // default goes through All(); an engine with an index on the identifier overrides it.
    virtual std::vector<StoredRegistration> Page(const std::string& from, std::size_t limit) {
        std::vector<StoredRegistration> page;
        for (StoredRegistration& row : All()) {
            if (row.id >= from) {
                page.push_back(std::move(row));
            }
        }
        std::sort(page.begin(), page.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        page.resize(std::min(page.size(), limit));
        return page;
    }

    // How many identifiers start with `prefix` (all of them for ""), and the identifier
    // `skip` places into them in byte order (nullopt past the end): where a page of a
    // filtered list begins, without reading the rows before it. The defaults read every
    // row; an engine with an index on the identifier counts a range of it instead.
    virtual std::size_t CountStartingWith(const std::string& prefix) {
        std::size_t count = 0;
        ForEach(
            [&](const StoredRegistration& row) { count += row.id.starts_with(prefix) ? 1 : 0; });
        return count;
    }
    virtual std::optional<std::string> IdStartingWith(const std::string& prefix, std::size_t skip) {
        std::vector<std::string> ids;
        ForEach([&](const StoredRegistration& row) {
            if (row.id.starts_with(prefix)) {
                ids.push_back(row.id);
            }
        });
        if (skip >= ids.size()) {
            return std::nullopt;
        }
        std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(skip), ids.end());
        return ids[skip];
    }

    // Where and when machines were last heard from, written in one transaction. Each
    // row is written only while its registration still carries `kap`: a keep-alive
    // validated just before an overwrite must not stick to the new registration. Without
    // `endpoint` only the time is written. false with `error` filled when the write
    // fails; a row with nothing to update is not an error.
    struct Seen {
        std::string id;
        std::string kap;
        std::optional<SavedEndpoint> endpoint;
        std::int64_t at = 0;
    };
    virtual bool SaveSeen(const std::vector<Seen>& seen, std::string& error) = 0;

    virtual void SetChangeListener(ChangeListener listener) = 0;

    // Registrations and withdrawals made between BeginGroup and EndGroup, on the calling
    // thread, share one transaction and one sync: the server gathers the requests that
    // arrived while the previous commit ran. Their outcomes hold only once EndGroup
    // returns true; the listener is told of them then, and of none when it fails (all
    // are rolled back). Other threads wait meanwhile. A store without transactions keeps
    // each change at once and these do nothing.
    virtual bool BeginGroup(std::string& error) {
        (void)error;
        return true;
    }
    virtual bool EndGroup(std::string& error) {
        (void)error;
        return true;
    }
};

}  // namespace vantoro::regserver
