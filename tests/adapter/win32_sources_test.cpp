// The Windows sources against the real registry and IP Helper of the test's own Wine prefix
// (or of the Windows machine the tests run on).
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/win32/registry_key.h"

namespace vantoro {
namespace {

// Class key under which the tests create their driver subkeys, named 9990, 9991 and so on.
constexpr const wchar_t* kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// One registry value as it is written: its registry type and the exact bytes stored, so cases can
// store values of the wrong type or length.
struct RegistryValue {
    DWORD type;
    std::string bytes;
};

struct KeyContents {
    std::wstring name;
    std::optional<RegistryValue> capability;
    std::optional<RegistryValue> id;
};

// Builds a byte string from a list, keeping embedded zero bytes that a C string literal would cut
// off.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}
// Little-endian encoding: Dword(0x8) yields the bytes 08 00 00 00.
RegistryValue Dword(std::uint32_t value) {
    return {
        REG_DWORD,
        Bytes({static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
               static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)})};
}
// Appends the terminating NUL so the stored size counts it; the 38-character kGuid becomes 39
// bytes.
RegistryValue Sz(const std::string& text) {
    return {REG_SZ, text + std::string(1, '\0')};
}

// Driver keys written under the class key for one test and removed after it; the class key
// itself is removed too when the test made it.
class DriverKeys {
  public:
    // Opens the class key, creating it when absent; the disposition tells the destructor whether
    // the key is this object's to remove.
    DriverKeys() {
        DWORD disposition = 0;
        // A failure is kept in status_ rather than thrown, so each test must assert status()
        // before calling Add.
        status_ = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, classKey_.out(), &disposition);
        // On failure the disposition stays 0, so a key that was never created is never deleted.
        createdClass_ = disposition == REG_CREATED_NEW_KEY;
    }
    // Subkeys go first; the class key is deleted only when this object created it, so a key that
    // existed beforehand stays.
    ~DriverKeys() {
        for (const std::wstring& name : made_) {
            ::RegDeleteTreeW(classKey_.get(), name.c_str());
        }
        if (createdClass_) {
            // Closes this object's own handle before deleting the tree it refers to.
            classKey_.reset();
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey);
        }
    }
    DriverKeys(const DriverKeys&) = delete;
    DriverKeys& operator=(const DriverKeys&) = delete;

    LSTATUS status() const { return status_; }

    ::testing::AssertionResult Add(const KeyContents& contents) {
        RegistryKey key;
        LSTATUS s = ::RegCreateKeyExW(classKey_.get(), contents.name.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        if (s != ERROR_SUCCESS) {
            return ::testing::AssertionFailure() << "RegCreateKeyExW " << s;
        }
        // The name is recorded before any value is written, so a key whose value write fails is
        // still removed by the destructor.
        made_.push_back(contents.name);
        if (contents.capability) {
            s = ::RegSetValueExW(key.get(), L"QzHwCapability", 0, contents.capability->type,
                                 reinterpret_cast<const BYTE*>(contents.capability->bytes.data()),
                                 static_cast<DWORD>(contents.capability->bytes.size()));
            if (s != ERROR_SUCCESS) {
                return ::testing::AssertionFailure() << "RegSetValueExW " << s;
            }
        }
        if (contents.id) {
            // The narrow API is used because the id bytes are narrow text; its REG_SZ size must
            // include the NUL that Sz appends.
            s = ::RegSetValueExA(key.get(), "NetCfgInstanceId", 0, contents.id->type,
                                 reinterpret_cast<const BYTE*>(contents.id->bytes.data()),
                                 static_cast<DWORD>(contents.id->bytes.size()));
            if (s != ERROR_SUCCESS) {
                return ::testing::AssertionFailure() << "RegSetValueExA " << s;
            }
        }
        return ::testing::AssertionSuccess();
    }

  private:
    RegistryKey classKey_;
    LSTATUS status_ = ERROR_SUCCESS;
    bool createdClass_ = false;
    std::vector<std::wstring> made_;
};

// The adapter name that the table cases look up; it is upper case, which the LetterCase case
// relies on.
const std::string kGuid = "{7E1B0C55-3A41-4F0B-9A5E-00000000A001}";

struct RegistryCase {
    const char* label;
    std::vector<KeyContents> keys;
    std::string name;
    // The value IsWakeCapableAdapter must return for name: 1 when a key qualifies, 0 otherwise.
    int expected;
};

// Lets gtest print a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const RegistryCase& c, std::ostream* os) {
    *os << c.label;
}

class DriverKeyScan : public ::testing::TestWithParam<RegistryCase> {};

// Each case writes its keys into a fresh DriverKeys, which removes them again when the test ends.
TEST_P(DriverKeyScan, FindsOnlyAQualifyingDriverKey) {
    const RegistryCase& c = GetParam();
    DriverKeys keys;
    ASSERT_EQ(keys.status(), ERROR_SUCCESS);
    for (const KeyContents& contents : c.keys) {
        ASSERT_TRUE(keys.Add(contents));
    }
    EXPECT_EQ(IsWakeCapableAdapter(c.name.c_str()), c.expected);
}

// Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// Each label becomes the test name, so labels must be unique and valid identifiers;
// IdLargerThan260Bytes stores 39 + 230 = 269 bytes.
INSTANTIATE_TEST_SUITE_P(
    Win32DriverKeys, DriverKeyScan,
    ::testing::Values(
        RegistryCase{"Capable", {{L"9990", Dword(0x8), Sz(kGuid)}}, kGuid, 1},
        RegistryCase{"CapabilityAsOneByte",
                     {{L"9990", RegistryValue{REG_BINARY, Bytes({0x0c})}, Sz(kGuid)}},
                     kGuid,
                     1},
        RegistryCase{"OtherBitsOnly", {{L"9990", Dword(0xFFFFFFF7), Sz(kGuid)}}, kGuid, 0},
        RegistryCase{
            "CapabilityOfEightBytes",
            {{L"9990", RegistryValue{REG_BINARY, Bytes({0x08, 0, 0, 0, 0, 0, 0, 0})}, Sz(kGuid)}},
            kGuid,
            0},
        RegistryCase{"CapabilityMissing", {{L"9990", std::nullopt, Sz(kGuid)}}, kGuid, 0},
        RegistryCase{"IdMissing", {{L"9990", Dword(0x8), std::nullopt}}, kGuid, 0},
        RegistryCase{"LetterCase", {{L"9990", Dword(0x8), Sz(Lower(kGuid))}}, kGuid, 0},
        RegistryCase{"IdStoredWithoutNul",
                     {{L"9990", Dword(0x8), RegistryValue{REG_BINARY, kGuid}}},
                     kGuid,
                     1},
        RegistryCase{
            "PrefixStoredWithoutNul",
            {{L"9990", Dword(0x8), RegistryValue{REG_BINARY, kGuid.substr(0, kGuid.size() - 1)}}},
            kGuid,
            0},
        RegistryCase{"IdLargerThan260Bytes",
                     {{L"9990", Dword(0x8),
                       RegistryValue{REG_BINARY, Sz(kGuid).bytes + std::string(230, 'x')}}},
                     kGuid,
                     0},
        RegistryCase{"LaterKeyQualifies",
                     {{L"9990", Dword(0x0), Sz(kGuid)}, {L"9991", Dword(0x8), Sz(kGuid)}},
                     kGuid,
                     1}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Win32AdapterList, ListsTheAdaptersWineReports) {
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    ASSERT_FALSE(list.adapters.empty());
    for (const AdapterEntry& adapter : list.adapters) {
        std::cout << "[ adapter ] " << adapter.name << (adapter.up ? " up" : " not up");
        for (const Ipv4Address& a : adapter.unicast) {
            std::cout << " " << int{a[0]} << "." << int{a[1]} << "." << int{a[2]} << "."
                      << int{a[3]};
        }
        std::cout << "\n";
        EXPECT_FALSE(adapter.name.empty());
    }
    const bool loopback =
        std::any_of(list.adapters.begin(), list.adapters.end(), [](const AdapterEntry& a) {
            return !a.unicast.empty() && a.unicast.front() == Ipv4Address{127, 0, 0, 1};
        });
    EXPECT_TRUE(loopback) << "a loopback adapter with 127.0.0.1";
}

TEST(Win32AdapterList, StatusTextComesFromTheSystemWhenItHasOne) {
    const auto adapters = MakeSystemAdapterList();
    // ERROR_BUFFER_OVERFLOW has a system message, while 0x2000FFFF is expected to have none, so
    // StatusText must return nullopt for it.
    const auto known = adapters->StatusText(ERROR_BUFFER_OVERFLOW);
    ASSERT_TRUE(known.has_value());
    EXPECT_FALSE(known->empty());
    EXPECT_FALSE(adapters->StatusText(0x2000FFFF).has_value());
}

// Each adapter that Wine lists, named by a driver key, is found; and discovery records the
// one the selection rule chooses.
TEST(Win32Discovery, FindsTheAdaptersNamedByDriverKeys) {
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    DriverKeys keys;
    ASSERT_EQ(keys.status(), ERROR_SUCCESS);
    int number = 0;
    std::vector<const AdapterEntry*> named;
    for (const AdapterEntry& adapter : list.adapters) {
        // One capable key per adapter, named 9990, 9991 and onward, with the post-increment
        // advancing the suffix.
        ASSERT_TRUE(keys.Add({L"999" + std::to_wstring(number++), Dword(0x8), Sz(adapter.name)}));
        EXPECT_EQ(IsWakeCapableAdapter(adapter.name.c_str()), 1) << adapter.name;
        // Runs only for names that contain upper-case letters, where the lowered name differs and
        // must not match.
        if (Lower(adapter.name) != adapter.name) {
            EXPECT_EQ(IsWakeCapableAdapter(Lower(adapter.name).c_str()), 0) << adapter.name;
        }
        named.push_back(&adapter);
    }
    // The rule: the first up adapter with a usable address; otherwise the last recorded.
    const AdapterEntry* expected = nullptr;
    // Mirrors the selection rule in order: an adapter without an address is skipped, a first
    // address starting with 0 ends the scan, and an up adapter ends it after being recorded.
    for (const AdapterEntry* adapter : named) {
        if (adapter->unicast.empty()) {
            continue;
        }
        if (adapter->unicast.front()[0] == 0) {
            break;
        }
        expected = adapter;
        if (adapter->up) {
            break;
        }
    }
    // Cleared first so the checks below see only what this call records, and cleared again
    // afterwards so the next test starts empty.
    SelectedAdapter = {};
    // FindWakeAdapter must report success exactly when the rule picked an adapter; the next line
    // then requires that one was picked.
    ASSERT_EQ(FindWakeAdapter(), expected != nullptr);
    ASSERT_NE(expected, nullptr);
    std::cout << "[ discovery ] picked " << expected->name << "\n";
    EXPECT_EQ(SelectedAdapter.ipAddress, expected->unicast.front());
    EXPECT_EQ(SelectedAdapter.macAddress, expected->hardwareAddress);
    SelectedAdapter = {};
}

// Depends on the earlier tests' DriverKeys having removed their subkeys, and on the system having
// no capable driver key of its own for these adapters.
TEST(Win32Discovery, NoDriverKeyNoAdapter) {
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    for (const AdapterEntry& adapter : list.adapters) {
        EXPECT_EQ(IsWakeCapableAdapter(adapter.name.c_str()), 0) << adapter.name;
    }
    SelectedAdapter = {};
    EXPECT_FALSE(FindWakeAdapter());
    // A failed search must leave the selected address at all zeros.
    EXPECT_EQ(SelectedAdapter.ipAddress, Ipv4Address{});
}

// Every DHCP record's hardware address must belong to a listed adapter.
TEST(Win32DhcpRecords, AgreeWithTheAdapterList) {
    const auto records = MakeSystemDhcpRecords()->Fetch();
    ASSERT_TRUE(records.has_value());
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    std::cout << "[ dhcp ] " << records->size() << " records\n";
    for (const DhcpRecord& record : *records) {
        const bool listed = std::any_of(
            list.adapters.begin(), list.adapters.end(),
            [&](const AdapterEntry& a) { return a.hardwareAddress == record.hardwareAddress; });
        EXPECT_TRUE(listed);
        // An address can appear in several records; the lease check below applies only when none
        // of them has DHCP enabled.
        const bool anyOn = std::any_of(records->begin(), records->end(), [&](const DhcpRecord& r) {
            return r.hardwareAddress == record.hardwareAddress && r.dhcpEnabled;
        });
        if (!anyOn) {
            EXPECT_EQ(GetDhcpLeaseRemaining(record.hardwareAddress), 0);
        }
    }
    // A hardware address that belongs to no record must give a remaining lease of 0.
    EXPECT_EQ(GetDhcpLeaseRemaining({0xfe, 0xed, 0xfa, 0xce, 0x00, 0x01}), 0);
}

}  // namespace
}  // namespace vantoro
