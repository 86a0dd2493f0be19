// The wake proxy's parts that need no network: the broadcast address of a subnet, the
// budget for refusal lines, the state file and the key file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/udp_peer.h"
#include "wakeproxy/key_file.h"
#include "wakeproxy/log.h"
#include "wakeproxy/magic_packet.h"
#include "wakeproxy/state_file.h"

namespace vantoro::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Packs four octets into one host-order 32-bit value, first octet highest: Ip(192, 168, 1, 77) is
// 0xC0A8014D, which lets the cases below be read as dotted addresses.
constexpr std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

TEST(ProxyParts, BroadcastComesFromTheAddressAndNetmask) {
    struct Case {
        std::uint32_t address;
        std::uint32_t netmask;
        std::uint32_t broadcast;
    };
    const std::vector<Case> cases = {
        {Ip(198, 51, 100, 2), Ip(255, 255, 255, 0), Ip(198, 51, 100, 255)},
        {Ip(192, 168, 1, 77), Ip(255, 255, 255, 192), Ip(192, 168, 1, 127)},
        {Ip(10, 1, 2, 3), Ip(255, 0, 0, 0), Ip(10, 255, 255, 255)},
        {Ip(172, 16, 5, 4), Ip(255, 255, 240, 0), Ip(172, 16, 15, 255)},
        // No broadcast address of their own: the limited broadcast.
        {Ip(203, 0, 113, 8), Ip(255, 255, 255, 254), Ip(255, 255, 255, 255)},
        {Ip(203, 0, 113, 9), Ip(255, 255, 255, 255), Ip(255, 255, 255, 255)},
    };
    for (const Case& c : cases) {
        // The address is printed in hex so that a failure names its case.
        EXPECT_EQ(BroadcastFrom(c.address, c.netmask), c.broadcast) << std::hex << c.address;
    }
}

TEST(ProxyParts, TheBudgetWritesTenAWindowAndCountsTheRest) {
    // Ten lines are allowed per 60-second window.
    LogBudget budget(10, 60s);
    const auto start = LogBudget::Clock::now();
    // It starts at 99, so the check inside the loop shows that Take writes it on every call,
    // refused or not, and writes 0 while a window is still open.
    std::uint64_t leftOut = 99;
    int written = 0;
    for (int i = 0; i < 25; ++i) {
        // All 25 takes fall 1 ms apart inside one window, so the first ten pass and the other
        // fifteen are held.
        written += budget.Take(start + std::chrono::milliseconds(i), leftOut) ? 1 : 0;
        EXPECT_EQ(leftOut, 0u) << i;
    }
    EXPECT_EQ(written, 10);
    EXPECT_TRUE(budget.Holding());
    // The window is timed from the first Take, not from when the budget was built.
    EXPECT_EQ(budget.WindowEnd(), start + 60s);
    // The next window opens with the count of the last one, and a fresh allowance.
    EXPECT_TRUE(budget.Take(start + 61s, leftOut));
    // The 15 held lines are the 25 taken minus the 10 written.
    EXPECT_EQ(leftOut, 15u);
    EXPECT_FALSE(budget.Holding());
    // Closed by the timer with nothing held: nothing to report.
    EXPECT_EQ(budget.Close(start + 200s), 0u);
    // These 12 takes open a window at 201s that ends at 261s: ten are written and two are held.
    for (int i = 0; i < 12; ++i) budget.Take(start + 201s, leftOut);
    EXPECT_EQ(budget.Close(start + 230s), 0u);  // the window has not ended yet
    // At 261s that window has ended, so Close reports the two held lines.
    EXPECT_EQ(budget.Close(start + 261s), 2u);
}

TEST(ProxyParts, TheStateFileKeepsArmingsAndNoncesPrivately) {
    test::TempDir dir;
    std::string error;
    // With no state file in the directory yet, loading gives an empty state rather than an error.
    const auto empty = LoadState(dir.path.string(), error);
    ASSERT_TRUE(empty) << error;
    EXPECT_TRUE(empty->armings.empty());

    SavedState state;
    SavedArming with;
    with.keyName = "den-pc";
    with.request.mac = {0x02, 0x42, 0xc6, 0x33, 0x64, 0x0a};
    with.request.server = {{203, 0, 113, 5}, 18970};
    with.request.blob = {0x52, 1, 0, 0xff, 7};
    with.request.ack.emplace();
    with.request.ack->fill('a');
    with.request.wake.fill('w');
    with.localPort = 40123;
    // The second arming differs in name, last MAC byte, missing ack and woken flag, so both states
    // of the optional ack and of woken go through a save and load.
    SavedArming without = with;
    without.keyName = kDefaultKeyName;
    without.request.mac[5] = 0x0b;
    without.request.ack.reset();
    without.woken = true;
    state.armings = {with, without};
    Nonce nonce{};
    nonce.fill(0x3c);
    state.nonces = {{nonce, 1'800'000'000}};
    ASSERT_TRUE(SaveState(dir.path.string(), state, error)) << error;

    struct stat info {};
    // The file must exist as "armings" with owner-only permissions, and no "armings.new" may be
    // left behind.
    ASSERT_EQ(stat((dir.path / "armings").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path / "armings.new"));
    const auto loaded = LoadState(dir.path.string(), error);
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(loaded->armings.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const SavedArming& a = loaded->armings[i];
        const SavedArming& b = state.armings[i];
        EXPECT_EQ(a.keyName, b.keyName);
        EXPECT_EQ(a.request.mac, b.request.mac);
        EXPECT_EQ(a.request.server, b.request.server);
        EXPECT_EQ(a.request.blob, b.request.blob);
        EXPECT_EQ(a.request.ack, b.request.ack);
        EXPECT_EQ(a.request.wake, b.request.wake);
        EXPECT_EQ(a.localPort, b.localPort);
        EXPECT_EQ(a.woken, b.woken);
    }
    EXPECT_EQ(loaded->nonces, state.nonces);

    // A line that cannot be parsed fails the whole load, and the error names the line.
    test::WriteFile(dir.path / "armings", "arming den-pc 0242 nonsense\n", 0600);
    EXPECT_FALSE(LoadState(dir.path.string(), error));
    EXPECT_NE(error.find("line 1 is damaged"), std::string::npos) << error;
}

TEST(ProxyParts, KeyFilesOldAndNamed) {
    test::TempDir dir;
    const std::string hex(64, 'a');
    const std::string other(64, 'b');
    struct Case {
        std::string text;
        std::vector<std::string> names;  // empty: refused
        std::string message;
    };
    // Names come back in file order, and "key =" becomes "default". Refused cases are a repeated
    // name (named or default), a name with '/', a word other than "key", a key that is not 64
    // characters, and a file with no key.
    const std::vector<Case> cases = {
        {"key = " + hex + "\n", {"default"}, ""},
        {"# two computers\nkey = " + hex + "\nkey den-pc = " + other + "\n",
         {"default", "den-pc"},
         ""},
        {"key a = " + hex + "\nkey a = " + other + "\n", {}, "line 2: a second key for \"a\""},
        {"key = " + hex + "\nkey = " + other + "\n", {}, "a second key for \"default\""},
        {"key den/pc = " + hex + "\n", {}, "line 1: a computer's name"},
        {"keys = " + hex + "\n", {}, "line 1: expected"},
        {"key den = 12\n", {}, "key must be 64"},
        {"# nothing\n", {}, "no \"key = "},
    };
    for (const Case& c : cases) {
        test::WriteFile(dir.path / "k", c.text, 0600);
        std::string error;
        const auto keys = ReadKeyFile((dir.path / "k").string(), error);
        if (c.names.empty()) {
            EXPECT_FALSE(keys) << c.text;
            // A refusal is checked by a substring of its message, not the whole text.
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(keys) << c.text << error;
        std::vector<std::string> names;
        for (const NamedKey& k : *keys) names.push_back(k.name);
        EXPECT_EQ(names, c.names);
    }
}

}  // namespace
}  // namespace vantoro::proxy
