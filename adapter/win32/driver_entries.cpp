// Driver entries on Windows: the driver keys under the network adapter class key.
#include <windows.h>

#include "adapter/sources.h"
#include "adapter/win32/registry_key.h"

namespace vantoro {
namespace {

constexpr const wchar_t* kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Registry key names are at most 255 characters, so 260 holds any of them with its NUL.
constexpr DWORD kSubKeyChars = 260;

class RegistryDriverEntries final : public DriverEntrySource {
  public:
    // Reopening for a new scan first closes the key held from the last one, through
    // RegistryKey::out.
    bool Open() override {
        return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_READ, classKey_.out()) ==
               ERROR_SUCCESS;
    }

    EntryRead Read(std::uint32_t index, DriverEntry& entry) override {
        if (!classKey_) {
            return EntryRead::End;
        }
        wchar_t subKeyPath[kSubKeyChars] = {};
        // RegEnumKeyExW overwrites this with the name's length, so a stale value would shorten the
        // next read.
        DWORD length = kSubKeyChars;  // set afresh for each index
        if (::RegEnumKeyExW(classKey_.get(), index, subKeyPath, &length, nullptr, nullptr, nullptr,
                            nullptr) != ERROR_SUCCESS) {
            // Any failure, not only ERROR_NO_MORE_ITEMS, ends the scan.
            return EntryRead::End;
        }
        RegistryKey driverKey;
        if (::RegOpenKeyExW(classKey_.get(), subKeyPath, 0, KEY_READ, driverKey.out()) !=
            ERROR_SUCCESS) {
            // A subkey that cannot be opened for reading is reported so the caller can move on to
            // the next index.
            return EntryRead::Unreadable;
        }
        DWORD capabilityLength = static_cast<DWORD>(entry.capability.size());
        // A value larger than four bytes fails and leaves capabilityLength unset; lengths are only
        // ever set here, so a fresh DriverEntry is needed for std::nullopt to mean missing.
        if (::RegQueryValueExW(driverKey.get(), L"QzHwCapability", nullptr, nullptr,
                               entry.capability.data(), &capabilityLength) == ERROR_SUCCESS) {
            entry.capabilityLength = capabilityLength;
        }
        DWORD idLength = static_cast<DWORD>(entry.adapterID.size());
        // The A variant returns the identifier in the ANSI code page, and idLength counts bytes
        // including the terminating NUL.
        if (::RegQueryValueExA(driverKey.get(), "NetCfgInstanceId", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(entry.adapterID.data()),
                               &idLength) == ERROR_SUCCESS) {
            entry.adapterIDLength = idLength;
        }
        return EntryRead::Entry;
    }

  private:
    RegistryKey classKey_;
};

}  // namespace

std::unique_ptr<DriverEntrySource> MakeSystemDriverEntries() {
    return std::make_unique<RegistryDriverEntries>();
}

}  // namespace vantoro
