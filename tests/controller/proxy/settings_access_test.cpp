// The rule the proxy library applies to its settings file's access list on Windows, on
// lists built in memory: which ordinary group, if any, may read the key.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/proxy/win32/settings_access.h"

namespace vantoro::proxy {
namespace {

// One access entry: allow or deny, the well-known group it names, the rights it covers, and ACE
// flags such as inheritance, which are zero unless a case sets them.
struct Entry {
    bool allow;
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK rights;
    BYTE flags = 0;
};

// An access list holding `entries` in order; DWORD-aligned storage, as an ACL needs.
std::vector<DWORD> BuildAcl(const std::vector<Entry>& entries) {
    // 512 DWORDs give 2048 bytes, room for the two entries at most that a case uses. The ACL
    // header sits at the start of this storage, so returning the vector returns the list.
    std::vector<DWORD> storage(512);
    auto* acl = reinterpret_cast<ACL*>(storage.data());
    // InitializeAcl takes the size in bytes, hence the multiplication by sizeof(DWORD). EXPECT
    // rather than ASSERT lets a failing case still report its name below.
    EXPECT_TRUE(
        InitializeAcl(acl, static_cast<DWORD>(storage.size() * sizeof(DWORD)), ACL_REVISION));
    for (const Entry& e : entries) {
        // SECURITY_MAX_SID_SIZE bytes fit any SID. No domain SID is passed, since the groups used
        // here are builtin or world SIDs.
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        EXPECT_TRUE(CreateWellKnownSid(e.who, nullptr, sid, &size));
        // Entries are appended in the order given, and the deny-before and deny-after cases depend
        // on that order.
        const BOOL added = e.allow
                               ? AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.rights, sid)
                               : AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.rights, sid);
        EXPECT_TRUE(added) << GetLastError();
    }
    return storage;
}

// A case names a reader only when a grant that applies to the file itself gives read of the data
// to Users, Everyone or Authenticated Users, and no earlier deny for that group or for Everyone
// blocks it. Attribute-only rights, inherit-only grants and system or administrator grants name no
// one.
TEST(SettingsAccess, OrdinaryGroupsThatMayReadTheKeyAreNamed) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::optional<std::string> reader;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, std::nullopt},
        {"system and administrators only",
         {{true, WinLocalSystemSid, GENERIC_ALL},
          {true, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}},
         std::nullopt},
        {"Everyone reads", {{true, WinWorldSid, GENERIC_READ}}, "Everyone"},
        {"Users read and run",
         {{true, WinLocalSystemSid, GENERIC_ALL},
          {true, WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}},
         "Users"},
        {"Authenticated Users read the data",
         {{true, WinAuthenticatedUserSid, FILE_READ_DATA}},
         "Authenticated Users"},
        {"Users in full control", {{true, WinBuiltinUsersSid, GENERIC_ALL}}, "Users"},
        {"Users see only the attributes",
         {{true, WinBuiltinUsersSid, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE}},
         std::nullopt},
        {"Users denied before the grant",
         {{false, WinBuiltinUsersSid, FILE_READ_DATA},
          {true, WinBuiltinUsersSid, FILE_GENERIC_READ}},
         std::nullopt},
        {"Users denied after the grant",
         {{true, WinBuiltinUsersSid, FILE_GENERIC_READ},
          {false, WinBuiltinUsersSid, FILE_READ_DATA}},
         "Users"},
        {"Everyone denied keeps Users out",
         {{false, WinWorldSid, FILE_READ_DATA}, {true, WinBuiltinUsersSid, GENERIC_READ}},
         std::nullopt},
        {"Users denied, Everyone still reads",
         {{false, WinBuiltinUsersSid, FILE_READ_DATA}, {true, WinWorldSid, GENERIC_READ}},
         "Everyone"},
        {"a grant only for the folder's children",
         {{true, WinBuiltinUsersSid, GENERIC_READ, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
         std::nullopt},
        {"a grant inherited by the file counts",
         {{true, WinBuiltinUsersSid, FILE_GENERIC_READ, INHERITED_ACE}},
         "Users"},
    };
    for (const Case& c : cases) {
        const std::vector<DWORD> acl = BuildAcl(c.entries);
        // The vector outlives the call, so the ACL pointer into it stays valid while
        // OrdinaryReaderOf reads it.
        EXPECT_EQ(OrdinaryReaderOf(reinterpret_cast<const ACL*>(acl.data())), c.reader) << c.name;
    }
    // No access list at all lets everyone in.
    EXPECT_EQ(OrdinaryReaderOf(nullptr),
              std::optional<std::string>("everyone (it has no access list)"));
}

}  // namespace
}  // namespace vantoro::proxy
