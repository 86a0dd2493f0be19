// vantoro-wol-setup over a fake of the system's Wake-on-LAN controls, writing into a
// fixture tree that the tool's own adapter discovery then reads; and the real command
// against an interface that cannot wake.
#include "wakeproxy/wol_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "adapter/adapter.h"
#include "adapter/sources.h"

namespace vantoro::wol {
namespace {

namespace fs = std::filesystem;

// Replaces the system's Wake-on-LAN controls. Its public fields are knobs each test sets, plus
// records of what the tool called. Going by the cases below, the first WolState flag means
// magic-packet wake is supported and the second means it is already on.
class FakeSystem final : public WolSystem {
  public:
    // nullopt makes Query fail with an error message.
    std::optional<WolState> state = WolState{true, false};
    // nullopt means NetworkManager does not manage the interface, which sends the tool to the
    // systemd link file.
    std::optional<std::string> connection;
    bool enableWorks = true;
    int enableCalls = 0;
    std::string nmChanged;

    std::optional<WolState> Query(const std::string&, std::string& error) override {
        if (!state) error = "Operation not supported";
        return state;
    }
    bool EnableMagic(const std::string&, std::string& error) override {
        ++enableCalls;
        if (!enableWorks) error = "Operation not permitted";
        return enableWorks;
    }
    std::optional<std::array<std::uint8_t, 6>> HardwareAddress(const std::string&) override {
        // This fixed MAC is the one expected in the link file's [Match] section.
        return std::array<std::uint8_t, 6>{0x52, 0x54, 0x00, 0xab, 0x0c, 0x01};
    }
    std::optional<std::string> NetworkManagerConnection(const std::string&) override {
        return connection;
    }
    // Records the connection it was given and always succeeds.
    bool SetNetworkManagerWol(const std::string& name, std::string&) override {
        nmChanged = name;
        return true;
    }
};

std::string Read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Parent directories are created first, so a test can write a class entry in a single call.
    std::ofstream(path, std::ios::binary) << bytes;
}

class WolSetup : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "wolsetup-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, giving each test a fresh root. VANTORO_SYSROOT
        // points discovery at that same tree the tool writes into.
        root_ = mkdtemp(pattern.data());
        classDir_ = root_ / "etc/vantoro/Class" / kNetClass;
        setenv("VANTORO_SYSROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VANTORO_SYSROOT");
        // The variable is unset before the tree is removed, so no later test reads a deleted root.
        fs::remove_all(root_);
    }
    // What the tool's own discovery says about `iface` in the fixture tree.
    int DiscoverySays(const char* iface) {
        const auto drivers = MakeSystemDriverEntries();
        return IsWakeCapableAdapter(*drivers, iface);
    }
    int Run(FakeSystem& system, const std::string& iface = "enp3s0") {
        // The tool writes under root_ and prints its messages into out_.
        return RunWolSetup(iface, root_, system, out_);
    }

    fs::path root_;
    fs::path classDir_;
    std::ostringstream out_;
};

TEST_F(WolSetup, TurnsWakeOnKeepsItWithALinkFileAndDiscoverySelectsTheAdapter) {
    // Entry 0000 is another adapter with the capability, and 0001 is enp4s0 without it. The tool
    // must add the next free number, 0002, for enp3s0, carrying the capability value 08 00 00 00.
    Write(classDir_ / "0000/NetCfgInstanceId", std::string("wlp2s0\0", 7));
    Write(classDir_ / "0000/QzHwCapability", std::string("\x08\0\0\0", 4));
    Write(classDir_ / "0001/NetCfgInstanceId", std::string("enp4s0\0", 7));
    ASSERT_EQ(DiscoverySays("enp3s0"), 0);
    FakeSystem system;
    EXPECT_EQ(Run(system), 0) << out_.str();
    EXPECT_EQ(system.enableCalls, 1);
    EXPECT_EQ(DiscoverySays("enp3s0"), 1);
    EXPECT_EQ(DiscoverySays("enp4s0"), 0);
    EXPECT_EQ(Read(classDir_ / "0002/NetCfgInstanceId"), std::string("enp3s0\0", 7));
    EXPECT_EQ(Read(classDir_ / "0002/QzHwCapability"), std::string("\x08\0\0\0", 4));
    // The entry it made says so, for the purge; the others are left as they were.
    EXPECT_EQ(Read(classDir_ / "0002/MadeBy"), "vantoro-wol-setup\n");
    EXPECT_FALSE(fs::exists(classDir_ / "0000/MadeBy"));
    EXPECT_FALSE(fs::exists(classDir_ / "0001/MadeBy"));
    const std::string link = Read(root_ / "etc/systemd/network/50-vantoro-wol-enp3s0.link");
    EXPECT_NE(link.find("[Match]\nMACAddress=52:54:00:ab:0c:01\n"), std::string::npos) << link;
    EXPECT_NE(link.find("WakeOnLan=magic\n"), std::string::npos);
    EXPECT_NE(link.find("NamePolicy="), std::string::npos);
}

TEST_F(WolSetup, AnExistingEntryGainsTheBitAndKeepsItsOthers) {
    // The vendor's two-byte value 01 02 becomes 09 02 00 00: the 0x08 bit is ORed into the first
    // byte and the value is padded to four bytes. Wake is already on, so EnableMagic is never
    // called.
    Write(classDir_ / "0007/NetCfgInstanceId", std::string("enp3s0\0", 7));
    Write(classDir_ / "0007/QzHwCapability", std::string("\x01\x02", 2));
    FakeSystem system;
    system.state = WolState{true, true};
    EXPECT_EQ(Run(system), 0) << out_.str();
    EXPECT_EQ(system.enableCalls, 0);
    EXPECT_EQ(Read(classDir_ / "0007/QzHwCapability"), std::string("\x09\x02\0\0", 4));
    EXPECT_EQ(std::distance(fs::directory_iterator(classDir_), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(classDir_ / "0007/MadeBy")) << "the vendor's entry stays the vendor's";
    EXPECT_EQ(DiscoverySays("enp3s0"), 1);
    // Run again: nothing new appears.
    EXPECT_EQ(Run(system), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(classDir_), fs::directory_iterator()), 1);
}

TEST_F(WolSetup, NetworkManagerKeepsTheSettingWhenItManagesTheInterface) {
    FakeSystem system;
    system.connection = "Wired connection 1";
    EXPECT_EQ(Run(system), 0) << out_.str();
    EXPECT_EQ(system.nmChanged, "Wired connection 1");
    // With a NetworkManager connection, the setting goes there and no systemd link directory is
    // made.
    EXPECT_FALSE(fs::exists(root_ / "etc/systemd/network"));
    EXPECT_NE(out_.str().find("802-3-ethernet.wake-on-lan magic"), std::string::npos);
    EXPECT_EQ(DiscoverySays("enp3s0"), 1);
}

TEST_F(WolSetup, AnAdapterThatCannotWakeIsRefusedAndNothingIsWritten) {
    struct Case {
        std::optional<WolState> state;
        bool enableWorks;
        int status;
        const char* message;
    };
    // Failing to read the settings or lacking magic-packet support gives status 2, and a failed
    // enable gives 1.
    const std::vector<Case> cases = {
        {std::nullopt, true, 2, "cannot read its Wake-on-LAN settings (Operation not supported)"},
        {WolState{false, false}, true, 2, "does not support wake on a magic packet"},
        {WolState{true, false}, false, 1,
         "cannot turn on wake on a magic packet: Operation not permitted"},
    };
    for (const Case& c : cases) {
        FakeSystem system;
        system.state = c.state;
        system.enableWorks = c.enableWorks;
        // out_ is cleared so each case's message is looked for only in its own output.
        out_.str("");
        EXPECT_EQ(Run(system), c.status);
        EXPECT_NE(out_.str().find(c.message), std::string::npos) << out_.str();
        // The root stays entirely empty, so not even the class directory is created before a
        // refusal.
        EXPECT_TRUE(fs::is_empty(root_)) << c.message;
        EXPECT_EQ(DiscoverySays("enp3s0"), 0);
    }
}

TEST_F(WolSetup, TheRealCommandRefusesLoopbackAndWritesNothing) {
    // VANTORO_WOL_SETUP names the built tool. Its output goes into out.txt inside root_, which is
    // why the test checks for no etc directory rather than an empty root.
    const std::string command =
        std::string(VANTORO_WOL_SETUP) + " lo > " + (root_ / "out.txt").string();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(Read(root_ / "out.txt").find("lo: cannot read its Wake-on-LAN settings"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "etc"));
}

}  // namespace
}  // namespace vantoro::wol
