/*
 * Loads the agent's settings file only after checking, on the open handle, that its owner and
 * every allow entry able to change it belong to a small set of trusted accounts. LooseDescriptor
 * gathers those accounts afresh for each judgement, checks the owner and then the access list, and
 * explains the first problem with names built by AccountName. LoadSettingsFile then reads at most
 * kSettingsLimit bytes, drops a UTF-8 byte order mark and hands the text to ParseSettings.
 */
#include "sleepagent/win32/settings_file.h"

#include <windows.h>
// aclapi.h, sddl.h and shlobj.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <memory>
#include <vector>

#include "base/win32/unique_handle.h"

namespace vantoro {
namespace {

// A file of exactly 65536 bytes is read; one byte more is refused before any buffer is made.
constexpr DWORD kSettingsLimit = 64 * 1024;

// Rights that let a holder change what the file says, or who may.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | DELETE;

// Frees memory that the SID and security calls hand back for LocalFree; used through unique_ptr so
// every return path releases it.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// LocalSystem, Administrators, TrustedInstaller and the account the agent runs as.
class TrustedAccounts {
  public:
    // A lookup that fails simply leaves its account out, so a failure narrows who is trusted and
    // never widens it.
    TrustedAccounts() {
        for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
            std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
            DWORD size = static_cast<DWORD>(sid.size());
            if (::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
                sids_.push_back(std::move(sid));
            }
        }
        PSID installer = nullptr;
        if (::ConvertStringSidToSidW(
                L"S-1-5-80-956008885-3418522649-1831038044-1850952296-1399201163", &installer)) {
            const std::unique_ptr<void, LocalFreeDeleter> owned(installer);
            Add(installer);
        }
        HANDLE raw = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            const UniqueHandle token(raw);
            // A first try with 256 bytes; when the token user is larger, the call fails and
            // reports the size it needs, and a second call fills a buffer of that size.
            std::vector<std::uint8_t> buffer(256);
            DWORD size = 0;
            if (!::GetTokenInformation(raw, TokenUser, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), &size) &&
                size > buffer.size()) {
                buffer.resize(size);
                ::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size);
            }
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            // A size of 0 means nothing was reported, so no user SID is read.
            if (size != 0 && ::IsValidSid(user->User.Sid)) {
                Add(user->User.Sid);
            }
        }
    }
    bool Holds(PSID sid) const {
        for (const auto& trusted : sids_) {
            if (::EqualSid(sid, const_cast<std::uint8_t*>(trusted.data()))) {
                return true;
            }
        }
        return false;
    }

  private:
    // Copies GetLengthSid bytes so the list owns its SIDs and callers may free theirs right after.
    void Add(PSID sid) {
        const auto* bytes = static_cast<const std::uint8_t*>(sid);
        sids_.emplace_back(bytes, bytes + ::GetLengthSid(sid));
    }
    std::vector<std::vector<std::uint8_t>> sids_;
};

// "DOMAIN\name (S-1-...)", or the SID alone when no name is known.
std::string AccountName(PSID sid) {
    // The text SID comes first so that a failed name lookup still has something to show; if both
    // fail, the result is empty.
    std::string text;
    wchar_t* raw = nullptr;
    if (::ConvertSidToStringSidW(sid, &raw)) {
        const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(raw);
        text = Utf8(raw);
    }
    std::array<wchar_t, 256> name{};
    std::array<wchar_t, 256> domain{};
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD domainSize = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize,
                            &use)) {
        std::wstring full = domain[0] != L'\0' ? std::wstring(domain.data()) + L"\\" : L"";
        full += name.data();
        return Utf8(full) + " (" + text + ")";
    }
    return text;
}

}  // namespace

// Two passes through WideCharToMultiByte: the first measures the UTF-8 length and the second fills
// a string of exactly that size; a failed measure yields an empty string.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    if (bytes > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    }
    return out;
}

std::wstring AgentDataFolder() {
    // The known folder, not %ProgramData%: a service's environment is not what to trust.
    wchar_t* raw = nullptr;
    std::wstring folder;
    // On failure folder stays empty, meaning no known location; raw is freed either way, and
    // CoTaskMemFree accepts null.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw))) {
        folder = std::wstring(raw) + L"\\Vantoro";
    }
    ::CoTaskMemFree(raw);
    return folder;
}

std::optional<std::string> LooseAccess(void* file) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    // Only the owner and the DACL are asked for; the descriptor is freed when this function
    // returns, after LooseDescriptor has built its message.
    const DWORD status = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &raw);
    if (status != ERROR_SUCCESS) {
        return "its access list cannot be read (" + std::to_string(status) + ")";
    }
    const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    return LooseDescriptor(raw);
}

std::optional<std::string> LooseDescriptor(void* descriptor) {
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL daclDefaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted)) {
        return "its access list cannot be read (" + std::to_string(::GetLastError()) + ")";
    }
    // A descriptor with no DACL at all is treated like a null DACL below, which grants everyone
    // full access.
    if (!present) {
        dacl = nullptr;
    }
    // The owner is checked first, since an untrusted owner could rewrite the access list whatever
    // it says now.
    const TrustedAccounts trusted;
    if (owner == nullptr || !trusted.Holds(owner)) {
        return "it is owned by " + (owner != nullptr ? AccountName(owner) : "nobody") +
               ", not by LocalSystem, Administrators or the account the agent runs as";
    }
    if (dacl == nullptr) {
        return "it has no access list, so everyone may write it";
    }
    // Only allow entries that apply to this object are weighed. Deny entries, other entry types,
    // inherit-only entries and any entry GetAce cannot return are skipped, and the first untrusted
    // SID holding any of kChangingRights is named.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kChangingRights) != 0 && !trusted.Holds(sid)) {
            return AccountName(sid) + " may write it";
        }
    }
    return std::nullopt;
}

std::optional<AgentSettings> LoadSettingsFile(const std::wstring& path, std::string& error) {
    const std::string shown = Utf8(path);
    // READ_CONTROL lets LooseAccess read the descriptor through this same handle; sharing only for
    // reading keeps writers out while it is open, so the bytes read are the file that was judged.
    const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = shown + ": cannot be opened (" + std::to_string(::GetLastError()) + ")";
        return std::nullopt;
    }
    // The access check runs before the size or contents are looked at, so a loose file is refused
    // whatever it holds.
    if (const std::optional<std::string> loose = LooseAccess(file.get())) {
        error =
            shown + ": refused, " + *loose + " (only LocalSystem and Administrators may change it)";
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kSettingsLimit) {
        error = shown + ": larger than " + std::to_string(kSettingsLimit) + " bytes";
        return std::nullopt;
    }
    // text.resize(got) below trims the buffer if ReadFile returns fewer bytes; an empty file skips
    // the read and parses as empty text.
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!text.empty() &&
        !::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
        error = shown + ": cannot be read (" + std::to_string(::GetLastError()) + ")";
        return std::nullopt;
    }
    text.resize(got);
    // Notepad may start the file with a byte order mark.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    std::string lineError;
    std::optional<AgentSettings> settings = ParseSettings(text, lineError, kSuspendBudgetRange);
    if (!settings) {
        error = shown + ": " + lineError;
    } else if (!settings->controllerLibrary.empty()) {
        // The library is loaded from the agent's own folder, which only administrators
        // may change; a path of the settings' choosing would bypass that.
        error = shown +
                ": controller_library is for Linux; on Windows VantoroDLL.dll is "
                "loaded from the agent's folder";
        settings.reset();
    }
    return settings;
}

}  // namespace vantoro
