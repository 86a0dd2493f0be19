/*
 * Decides whether the settings file's access list lets an ordinary account read it.
 * SettingsExposure fetches the file's DACL, hands it to OrdinaryReaderOf, and turns the group name
 * that comes back into the message printed after the file's name. OrdinaryReaderOf walks the
 * entries in order, tracking which of the three groups a read denial has already shut out, and
 * stops at the first read grant to a group still open.
 */
#include "controller/proxy/win32/settings_access.h"

#include <aclapi.h>

#include <array>
#include <memory>

#include "controller/proxy/settings_access.h"

namespace vantoro::proxy {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

struct Group {
    WELL_KNOWN_SID_TYPE type;
    const char* name;
};
// Every ordinary account of the computer is in each of these.
constexpr std::array<Group, 3> kGroups = {{{WinWorldSid, "Everyone"},
                                           {WinBuiltinUsersSid, "Users"},
                                           {WinAuthenticatedUserSid, "Authenticated Users"}}};
// Any of these lets the holder read the key.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

}  // namespace

// Examples: [allow Everyone read] gives "Everyone"; [deny Users read, allow Users read] gives
// nullopt; [allow Users read, deny Users read] gives "Users", because the grant comes first.
std::optional<std::string> OrdinaryReaderOf(const ACL* dacl) {
    if (dacl == nullptr) {
        return std::string("everyone (it has no access list)");
    }
    std::array<std::array<BYTE, SECURITY_MAX_SID_SIZE>, kGroups.size()> sids{};
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        // Failing to build a group's SID reports the file as exposed instead of letting it pass
        // without the check.
        if (!CreateWellKnownSid(kGroups[g].type, nullptr, sids[g].data(), &size)) {
            return std::string("an ordinary account (its access list cannot be checked)");
        }
    }
    // The entries in order, as Windows reads them: a read denied to a group before any
    // grant keeps that group out; a read denied to Everyone keeps every group out.
    std::array<bool, kGroups.size()> denied{};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        // A failed GetAce ends the walk, so the entries after it are treated as absent.
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) {
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;  // for the folder's children, not for this file
        }
        ACCESS_MASK mask = 0;
        PSID sid = nullptr;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            mask = allowed->Mask;
            sid = &allowed->SidStart;
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            auto* refused = static_cast<ACCESS_DENIED_ACE*>(entry);
            mask = refused->Mask;
            sid = &refused->SidStart;
        } else {
            // Entry types other than plain allow and deny, such as object or callback entries,
            // count neither way.
            continue;
        }
        // An entry that neither grants nor denies a read right plays no part in either the grants
        // or the denials.
        if ((mask & kReadRights) == 0) {
            continue;
        }
        for (std::size_t g = 0; g < kGroups.size(); ++g) {
            if (!EqualSid(sid, sids[g].data())) {
                continue;
            }
            if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
                if (g == 0) {
                    denied.fill(true);
                } else {
                    denied[g] = true;
                }
            } else if (!denied[g]) {
                return std::string(kGroups[g].name);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> SettingsExposure(const std::filesystem::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &descriptor);
    // Frees the descriptor with LocalFree on every path; dacl points into it, so it must outlive
    // the OrdinaryReaderOf call below.
    const std::unique_ptr<void, LocalFreer> owned(descriptor);
    if (rc != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const auto reader = OrdinaryReaderOf(dacl);
    if (!reader) {
        return std::nullopt;
    }
    return "can be read by " + *reader +
           ", and it holds the key; let only its owner, SYSTEM and Administrators read it";
}

}  // namespace vantoro::proxy
