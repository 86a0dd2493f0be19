/*
 * Keeps the API tokens in a table in memory mirrored from the operator store, each entry holding
 * the stored record and the last use written back. Add makes a random secret, stores only its
 * SHA-256 and appends the entry; Revoke removes from the store and then from the table; Check
 * hashes the offered secret and compares it with every entry. Every table access holds mutex_, and
 * with read-through on, List and Check first read the table again from the store. A check updates
 * the last use in memory each time but writes it to the store at most once per kUseWriteEvery
 * seconds per token.
 */
#include "regserver/api/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace vantoro::regserver {
namespace {

// Tokens start with this, so a leaked one is recognisable in a paste or a scanner.
constexpr std::string_view kTokenPrefix = "vtk_";
// 32 random bytes become 64 hex digits, so a secret is "vtk_" plus 64 characters, 68 in all.
constexpr std::size_t kSecretBytes = 32;
// A use is written to the store at most this often per token; List() shows every one.
constexpr std::int64_t kUseWriteEvery = 60;

// The array starts zeroed; the length EVP_Digest writes to `size` is not used.
std::array<unsigned char, 32> Sha256(std::string_view text) {
    std::array<unsigned char, 32> out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

// Lower-case, two digits per byte, high half first: the byte 0xa7 gives "a7".
std::string Hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xf];
    }
    return out;
}

TokenInfo InfoOf(const StoredToken& t) {
    return TokenInfo{t.name, TokenScope{t.readOnly, t.machines}, t.createdAt, t.lastUsed};
}

}  // namespace

bool TokenScope::Covers(const std::string& id) const {
    // Exact match on raw identifiers; an empty list covers any id.
    return machines.empty() || std::find(machines.begin(), machines.end(), id) != machines.end();
}

bool ValidTokenName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

Tokens::Tokens(OperatorStore& store, std::function<std::int64_t()> wallClock)
    : store_(store), wallClock_(std::move(wallClock)) {}

std::int64_t Tokens::Now() const {
    return wallClock_ ? wallClock_() : static_cast<std::int64_t>(std::time(nullptr));
}

// A failed read empties the table, so no token passes; in List a failed reload keeps the table
// last read instead.
void Tokens::Load() {
    const std::lock_guard lock(mutex_);
    std::string error;
    if (!Reload(error)) {
        entries_.clear();
    }
}

void Tokens::ReadThrough(bool on) {
    const std::lock_guard lock(mutex_);
    readThrough_ = on;
}

// Builds a whole new table and swaps it in only on success; a store that cannot be read leaves
// entries_ as it was and returns false.
bool Tokens::Reload(std::string& error) {
    std::optional<std::vector<StoredToken>> kept = store_.Tokens(error);
    if (!kept) {
        return false;
    }
    std::vector<Entry> fresh;
    for (StoredToken& t : *kept) {
        const std::int64_t saved = t.lastUsed.value_or(0);
        Entry entry{std::move(t), saved};
        // The same token (not a new one of its name): a later use held here stays.
        for (const Entry& old : entries_) {
            // Name and hash must both match, so a token revoked and added again under its name
            // starts afresh. E.g. store says 100 and memory holds 150 from a check not yet
            // written: the entry keeps 150 while savedUse stays 100.
            if (old.kept.name == entry.kept.name && old.kept.hash == entry.kept.hash &&
                old.kept.lastUsed.value_or(0) > saved) {
                entry.kept.lastUsed = old.kept.lastUsed;
            }
        }
        fresh.push_back(std::move(entry));
    }
    entries_ = std::move(fresh);
    return true;
}

std::optional<std::string> Tokens::Add(const std::string& name, TokenScope scope,
                                       std::string& error) {
    if (!ValidTokenName(name)) {
        error = "a token name is 1 to 64 letters, digits, '.', '_' or '-'";
        return std::nullopt;
    }
    std::array<unsigned char, kSecretBytes> random{};
    // Failing to get random bytes refuses the token outright.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        error = "no random bytes for a token";
        return std::nullopt;
    }
    std::string secret = std::string(kTokenPrefix) + Hex(random.data(), random.size());
    // The raw bytes are wiped once the hex secret is built; `secret` itself is returned to the
    // caller.
    OPENSSL_cleanse(random.data(), random.size());
    StoredToken kept;
    kept.name = name;
    kept.hash = Sha256(secret);
    kept.readOnly = scope.readOnly;
    kept.machines = std::move(scope.machines);
    // Sorted and without duplicates: ["b", "a", "b"] is kept as ["a", "b"].
    std::sort(kept.machines.begin(), kept.machines.end());
    kept.machines.erase(std::unique(kept.machines.begin(), kept.machines.end()),
                        kept.machines.end());
    kept.createdAt = Now();
    // The lock covers only the store write and the append, so the random bytes and hashing happen
    // outside it.
    const std::lock_guard lock(mutex_);
    switch (store_.AddToken(kept, error)) {
        case OperatorStore::Change::Done:
            break;
        case OperatorStore::Change::Exists:
            error = "a token named " + name + " exists; revoke it first";
            return std::nullopt;
        default:
            error = "cannot keep the token: " + error;
            return std::nullopt;
    }
    // savedUse 0 means the token's first successful check always writes its use, since now - 0
    // exceeds 60.
    entries_.push_back(Entry{std::move(kept), 0});
    return secret;
}

bool Tokens::Revoke(const std::string& name, std::string& error) {
    const std::lock_guard lock(mutex_);
    // The store goes first; only when it reports Done is the entry dropped here, so a failed
    // removal leaves the token working.
    switch (store_.RemoveToken(name, error)) {
        case OperatorStore::Change::Done:
            break;
        case OperatorStore::Change::Absent:
            error = "no token named " + name;
            return false;
        default:
            error = "cannot remove the token: " + error;
            return false;
    }
    // Every entry with that name is removed.
    std::erase_if(entries_, [&](const Entry& e) { return e.kept.name == name; });
    return true;
}

// Copies of the entries, sorted by name; a failed reload is ignored and the table last read is
// listed.
std::vector<TokenInfo> Tokens::List() {
    const std::lock_guard lock(mutex_);
    if (readThrough_) {
        std::string error;
        Reload(error);  // unreadable: the list last read
    }
    std::vector<TokenInfo> out;
    for (const Entry& e : entries_) {
        out.push_back(InfoOf(e.kept));
    }
    std::sort(out.begin(), out.end(),
              [](const TokenInfo& a, const TokenInfo& b) { return a.name < b.name; });
    return out;
}

std::optional<TokenInfo> Tokens::Check(std::string_view secret, std::string* unreadable) {
    // Hashed before the lock is taken, keeping the locked section short.
    const auto hash = Sha256(secret);
    const std::lock_guard lock(mutex_);
    std::string error;
    // With read-through, a failed reload refuses every token and passes the store's error out
    // through `unreadable` when given.
    if (readThrough_ && !Reload(error)) {
        // Neither the token nor its revocation can be known: the list read before could
        // hold a token revoked since through another server.
        if (unreadable != nullptr) {
            *unreadable = error;
        }
        return std::nullopt;
    }
    // Every hash is compared in full, whichever matches, so the time says nothing of which.
    Entry* match = nullptr;
    // Should two entries share a hash, the last one in the table is taken.
    for (Entry& e : entries_) {
        if (CRYPTO_memcmp(e.kept.hash.data(), hash.data(), hash.size()) == 0) {
            match = &e;
        }
    }
    if (!match) {
        return std::nullopt;
    }
    const std::int64_t now = Now();
    // A write needs kUseWriteEvery seconds since the last one written: with savedUse 1000, a check
    // at 1030 stays in memory and one at 1060 is written. A failed write leaves savedUse, so the
    // next check tries again.
    match->kept.lastUsed = now;
    if (now - match->savedUse >= kUseWriteEvery) {
        if (store_.SaveTokenUse(match->kept.name, now, error) == OperatorStore::Change::Done) {
            match->savedUse = now;
        }
    }
    return InfoOf(match->kept);
}

}  // namespace vantoro::regserver
