// The Linux sources against the real thing: fixture trees behind VANTORO_SYSROOT, the
// machine's own interfaces, and a stand-in NetworkManager on a private system bus.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/linux/held_bus.h"
#include "adapter/linux/leases.h"
#include "base/linux/unique_fd.h"
#include "tests/adapter/fake_sources.h"

extern char** environ;

namespace vantoro {
namespace {

namespace fs = std::filesystem;

// The class directory is taken under VANTORO_SYSROOT, or under / when that is unset; each
// subdirectory is one driver entry holding one file per value.
constexpr const char* kClassDir = "etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
  public:
    // The previous value is read before setenv or unsetenv overwrites it; a null value removes the
    // variable for the object's life.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the saved value, or removes the variable when none was set before.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Not copyable, so the restore runs once; name_ keeps the caller's pointer, which must outlive
    // the object, as the string literals used here do.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fixture tree made for one test and removed after it.
class TempTree {
  public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory; if it fails, root_
    // stays empty, which callers can check.
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "vantoro-adapter-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
    }
    // remove_all is given an error code, so a failed cleanup never throws from the destructor.
    ~TempTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& root() const { return root_; }

    // Creates any missing parent directories first and writes the bytes exactly, in binary, with
    // no newline added.
    void Write(const std::string& relative, const std::string& bytes) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // One driver entry: a subdirectory with the value files the test gives.
    void Entry(const std::string& name, const std::optional<std::string>& capability,
               const std::optional<std::string>& id) const {
        // The entry directory is made even when neither file is given, so a missing value still
        // leaves a directory without that file.
        const std::string dir = std::string(kClassDir) + "/" + name;
        fs::create_directories(root_ / dir);
        if (capability) {
            Write(dir + "/QzHwCapability", *capability);
        }
        if (id) {
            Write(dir + "/NetCfgInstanceId", *id);
        }
    }

  private:
    fs::path root_;
};

// Builds a byte string, NULs included, from the listed values.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}
// 0x8 in the first of four bytes, the layout the fake Driver also uses.
const std::string kCapable = Bytes({0x08, 0x00, 0x00, 0x00});
// Appends one NUL, the way a registry string value ends.
std::string Sz(const std::string& text) {
    return text + std::string(1, '\0');
}

// One entry directory; nullopt leaves that value file out.
struct EntryFile {
    std::string dir;
    std::optional<std::string> capability;
    std::optional<std::string> id;
};

// name is what the scan is asked for; classDirExists false leaves the class directory uncreated.
struct ScanCase {
    const char* label;
    std::vector<EntryFile> entries;
    const char* name;
    int expected;
    bool classDirExists = true;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.label;
}

class DirectoryScan : public ::testing::TestWithParam<ScanCase> {};

// Besides the entries, a plain file named Properties is put in the class directory, so the scan
// must pass over anything that is not a directory.
TEST_P(DirectoryScan, FindsOnlyAQualifyingEntry) {
    const ScanCase& c = GetParam();
    TempTree tree;
    // Without a root, the sysroot would point at the empty path.
    ASSERT_FALSE(tree.root().empty());
    if (c.classDirExists) {
        fs::create_directories(tree.root() / kClassDir);
    }
    for (const EntryFile& e : c.entries) {
        tree.Entry(e.dir, e.capability, e.id);
    }
    tree.Write(std::string(kClassDir) + "/Properties", Sz("a file, not an entry"));
    const ScopedEnv sysroot("VANTORO_SYSROOT", tree.root().string());
    EXPECT_EQ(IsWakeCapableAdapter(c.name), c.expected);
}

// The rows set these bounds: a capability of 1 to 4 bytes with bit 0x8 set (0x0c counts), and an
// id matched with letter case, with or without a final NUL but not as a prefix. An id file of 260
// bytes is read and one of 261 is refused; IdOf260Bytes is the 3 bytes of Sz("lo") plus 257 x.
// Only one entry of the asked name needs to qualify.
INSTANTIATE_TEST_SUITE_P(
    LinuxDriverEntries, DirectoryScan,
    ::testing::Values(
        ScanCase{"Capable", {{"0000", kCapable, Sz("lo")}}, "lo", 1},
        ScanCase{"CapabilityAsOneByte", {{"0000", Bytes({0x0c}), Sz("lo")}}, "lo", 1},
        ScanCase{"OtherBitsOnly", {{"0000", Bytes({0xf7, 0xff, 0xff, 0xff}), Sz("lo")}}, "lo", 0},
        ScanCase{"CapabilityOfEightBytes",
                 {{"0000", Bytes({0x08, 0, 0, 0, 0, 0, 0, 0}), Sz("lo")}},
                 "lo",
                 0},
        ScanCase{"CapabilityMissing", {{"0000", std::nullopt, Sz("lo")}}, "lo", 0},
        ScanCase{"IdMissing", {{"0000", kCapable, std::nullopt}}, "lo", 0},
        ScanCase{"LetterCase", {{"0000", kCapable, Sz("LO")}}, "lo", 0},
        ScanCase{"IdWithoutNul", {{"0000", kCapable, "lo"}}, "lo", 1},
        ScanCase{"PrefixWithoutNul", {{"0000", kCapable, "l"}}, "lo", 0},
        ScanCase{"IdOf260Bytes", {{"0000", kCapable, Sz("lo") + std::string(257, 'x')}}, "lo", 1},
        ScanCase{"IdOf261Bytes", {{"0000", kCapable, Sz("lo") + std::string(258, 'x')}}, "lo", 0},
        ScanCase{"LaterEntryQualifies",
                 {{"0000", Bytes({0, 0, 0, 0}), Sz("lo")},
                  {"0001", kCapable, Sz("eth0")},
                  {"0002", kCapable, Sz("lo")}},
                 "lo",
                 1},
        ScanCase{"NoClassDirectory", {}, "lo", 0, false}),
    [](const auto& row) { return std::string(row.param.label); });

// Directories made in the order 0010, 0002, 0001 must read back sorted by name, each with its
// 4-byte capability.
TEST(LinuxDriverEntries, AreVisitedInNameOrder) {
    TempTree tree;
    for (const char* name : {"0010", "0002", "0001"}) {
        tree.Entry(name, kCapable, Sz(std::string("if") + name));
    }
    const ScopedEnv sysroot("VANTORO_SYSROOT", tree.root().string());
    // The same source that discovery uses, driven by hand: Open, then Read from index 0 until End.
    const auto drivers = MakeSystemDriverEntries();
    ASSERT_TRUE(drivers->Open());
    std::vector<std::string> seen;
    for (std::uint32_t index = 0;; ++index) {
        DriverEntry entry;
        const EntryRead read = drivers->Read(index, entry);
        if (read == EntryRead::End) {
            break;
        }
        ASSERT_EQ(read, EntryRead::Entry);
        ASSERT_TRUE(entry.adapterIDLength.has_value());
        // adapterID is read as a C string, relying on the NUL that Sz wrote.
        seen.emplace_back(entry.adapterID.data());
        EXPECT_EQ(entry.capabilityLength, std::optional<std::size_t>(4));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"if0001", "if0002", "if0010"}));
}

// The kernel's own answer for an interface's first IPv4 address and hardware address,
// asked by ioctl rather than by getifaddrs.
struct KernelView {
    Ipv4Address address{};
    MacAddress hardware{};
};

// Asks through a datagram socket, first with SIOCGIFADDR and then with SIOCGIFHWADDR on the same
// request; either failure gives nullopt, and once the socket is open it is closed on every path.
std::optional<KernelView> AskKernel(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    KernelView view;
    ifreq request{};
    // At most IFNAMSIZ - 1 bytes are copied into the zeroed request, so the name stays
    // NUL-terminated.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFADDR, &request) == 0;
    if (ok) {
        sockaddr_in in{};
        // ifr_addr is copied into a sockaddr_in rather than cast, and only its 4 address bytes, in
        // network order, are kept.
        std::memcpy(&in, &request.ifr_addr, sizeof in);
        std::memcpy(view.address.data(), &in.sin_addr, 4);
    }
    // The same request is reused: the address answer overwrote only the union, and ifr_name is
    // left in place.
    ok = ok && ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    if (ok) {
        std::memcpy(view.hardware.data(), request.ifr_hwaddr.sa_data, 6);
    }
    ::close(fd);
    return ok ? std::optional<KernelView>(view) : std::nullopt;
}

// inet_ntop writes into a zeroed buffer of INET_ADDRSTRLEN, so {127,0,0,1} prints as 127.0.0.1.
std::string Dotted(const Ipv4Address& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, a.data(), text, sizeof text);
    return text;
}

// Runs against the real interfaces with VANTORO_SYSROOT unset. It checks the order by interface
// index, the first address and hardware address against ioctl, and the state against operstate.
TEST(LinuxAdapterList, AgreesWithTheKernelOnEveryInterface) {
    const ScopedEnv sysroot("VANTORO_SYSROOT", std::nullopt);
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    ASSERT_FALSE(list.adapters.empty());
    unsigned int lastIndex = 0;
    bool sawLoopback = false;
    for (const AdapterEntry& adapter : list.adapters) {
        SCOPED_TRACE(adapter.name);
        const unsigned int index = ::if_nametoindex(adapter.name.c_str());
        // Indexes must strictly rise, so the list is in interface-index order with no repeats.
        EXPECT_GT(index, lastIndex) << "interface-index order";
        lastIndex = index;
        ASSERT_FALSE(adapter.unicast.empty());
        const auto kernel = AskKernel(adapter.name);
        ASSERT_TRUE(kernel.has_value());
        EXPECT_EQ(Dotted(adapter.unicast.front()), Dotted(kernel->address));
        EXPECT_EQ(adapter.hardwareAddress, kernel->hardware);
        // A state of unknown sets no expectation in general; only up and the other named states
        // are checked here.
        std::ifstream operstate("/sys/class/net/" + adapter.name + "/operstate");
        std::string state;
        operstate >> state;
        if (state == "up") {
            EXPECT_TRUE(adapter.up);
        } else if (state != "unknown") {
            EXPECT_FALSE(adapter.up);
        }
        if (adapter.name == "lo") {
            sawLoopback = true;
            EXPECT_EQ(Dotted(adapter.unicast.front()), "127.0.0.1");
            EXPECT_TRUE(adapter.up) << "loopback is unknown, up and running";
        }
    }
    EXPECT_TRUE(sawLoopback);
}

// Only lo's operstate file is in the tree, yet lo is still listed and reported down: the state is
// read under the sysroot.
TEST(LinuxAdapterList, FixtureTreeCanHoldTheOperationalState) {
    TempTree tree;
    tree.Write("sys/class/net/lo/operstate", "down\n");
    const ScopedEnv sysroot("VANTORO_SYSROOT", tree.root().string());
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    const auto lo = std::find_if(list.adapters.begin(), list.adapters.end(),
                                 [](const AdapterEntry& a) { return a.name == "lo"; });
    ASSERT_NE(lo, list.adapters.end());
    EXPECT_FALSE(lo->up);
}

TEST(LinuxAdapterList, StatusTextIsTheSystemsErrorText) {
    const auto adapters = MakeSystemAdapterList();
    EXPECT_EQ(adapters->StatusText(ENOMEM), std::optional<std::string>(std::strerror(ENOMEM)));
}

// Entry 0000 names lo without the wake bit and 0001 names it with the bit, so the second entry
// qualifies; loopback's hardware address comes back all zero.
TEST(LinuxDiscovery, FindsLoopbackNamedByADriverEntry) {
    TempTree tree;
    tree.Entry("0000", Bytes({0x01, 0, 0, 0}), Sz("lo"));  // not capable
    tree.Entry("0001", kCapable, Sz("lo"));
    const ScopedEnv sysroot("VANTORO_SYSROOT", tree.root().string());
    // SelectedAdapter is global state shared with other tests, so it is cleared before and after.
    SelectedAdapter = {};
    ASSERT_TRUE(FindWakeAdapter());
    EXPECT_EQ(Dotted(SelectedAdapter.ipAddress), "127.0.0.1");
    EXPECT_EQ(SelectedAdapter.macAddress, MacAddress{});
    SelectedAdapter = {};
}

// The call that also gives the reason: the record when an adapter is named, and otherwise
// the survey's own reason, with the record left as it was.
TEST(LinuxDiscovery, TheReasonIsTheSurveysWhenNoAdapterIsNamed) {
    TempTree tree;
    tree.Entry("0000", Bytes({0x01, 0, 0, 0}), Sz("lo"));  // not capable
    const ScopedEnv sysroot("VANTORO_SYSROOT", tree.root().string());
    SelectedAdapter = {};
    std::string why;
    // Without a capable entry, discovery fails, fills why with the survey's own reason and leaves
    // the record cleared.
    EXPECT_FALSE(FindWakeAdapter(why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why, SurveyWakeAdapters().why);
    EXPECT_EQ(SelectedAdapter.ipAddress, Ipv4Address{});

    // Adding a capable entry to the same tree mid-test shows that the tree is read again on each
    // call.
    tree.Entry("0001", kCapable, Sz("lo"));
    why.clear();
    EXPECT_TRUE(FindWakeAdapter(why));
    EXPECT_EQ(why, "");
    EXPECT_EQ(Dotted(SelectedAdapter.ipAddress), "127.0.0.1");
    SelectedAdapter = {};
}

// A run of discovery as it happens on this machine, and as it would with every one of its
// interfaces named wake-capable.
TEST(LinuxDiscovery, OnThisMachine) {
    {
        const ScopedEnv sysroot("VANTORO_SYSROOT", std::nullopt);
        SelectedAdapter = {};
        // Whether this machine has the class directory decides what a miss means; with none,
        // discovery must fail and leave the record untouched.
        const bool classDir = fs::is_directory(fs::path("/") / kClassDir);
        const bool found = FindWakeAdapter();
        std::cout << "[ discovery ] system as it is: "
                  << (found
                          ? "picked " + Dotted(SelectedAdapter.ipAddress)
                          : std::string("no adapter: ") +
                                (classDir ? "no driver entry names a listed adapter"
                                          : "no driver entry directory /" + std::string(kClassDir)))
                  << "\n";
        if (!classDir) {
            EXPECT_FALSE(found);
            EXPECT_EQ(SelectedAdapter.ipAddress, Ipv4Address{});
        }
    }
    // One capable entry is made per listed interface, named 0000, 0001 and so on, so that name
    // order matches list order.
    const AdapterList list = MakeSystemAdapterList()->Fetch();
    ASSERT_EQ(list.status, 0u);
    TempTree tree;
    int number = 0;
    for (const AdapterEntry& adapter : list.adapters) {
        const std::string digits = std::to_string(number++);
        // Pads the number to four digits, so 7 becomes 0007; a number of more than four digits is
        // left unpadded.
        tree.Entry(std::string(4 - std::min<std::size_t>(digits.size(), 4), '0') + digits, kCapable,
                   Sz(adapter.name));
    }
    const ScopedEnv sysroot("VANTORO_SYSROOT", tree.root().string());
    SelectedAdapter = {};
    ASSERT_TRUE(FindWakeAdapter());
    // The first adapter that is up wins; with none up, the last is recorded.
    const auto up = std::find_if(list.adapters.begin(), list.adapters.end(),
                                 [](const AdapterEntry& a) { return a.up; });
    // Computed from the list fetched outside the tree, whose entries name those interfaces one for
    // one.
    const AdapterEntry& expected = up != list.adapters.end() ? *up : list.adapters.back();
    std::cout << "[ discovery ] every interface named: picked " << expected.name << " "
              << Dotted(SelectedAdapter.ipAddress) << (expected.up ? " (up)" : " (not up)") << "\n";
    EXPECT_EQ(SelectedAdapter.ipAddress, expected.unicast.front());
    EXPECT_EQ(SelectedAdapter.macAddress, expected.hardwareAddress);
    SelectedAdapter = {};
}

// Lease texts

MacAddress Mac(const char* text) {
    // value() throws for unparsable text, so a bad literal fails the test at once.
    return ParseMacAddress(text).value();
}

// One or two hex digits per group, in either case, are read; dashes, five or seven groups, a
// non-hex digit, three digits or an empty group are refused.
TEST(MacAddressText, ReadsBothDigitFormsAndRefusesOthers) {
    EXPECT_EQ(ParseMacAddress("78:DD:08:d2:3d:43"),
              (MacAddress{0x78, 0xdd, 0x08, 0xd2, 0x3d, 0x43}));
    EXPECT_EQ(ParseMacAddress("2:0:0:0:a:a"), (MacAddress{2, 0, 0, 0, 0xa, 0xa}));
    for (const char* bad : {"", "78:DD:08:D2:3D", "78:DD:08:D2:3D:43:00", "78:DD:08:D2:3D:4G",
                            "78-DD-08-D2-3D-43", "78:DD:08:D2:3D:433", "78::08:D2:3D:43"}) {
        EXPECT_FALSE(ParseMacAddress(bad).has_value()) << bad;
    }
}

// Blocks a, b and e are kept. a's date at 09:00:00 reads as 1800003600, an hour after kNow. b's
// epoch form is read, and its block survives a '#' comment holding ';' and '}' and closes on the
// next line. e's quoted '}' does not close the block. c (never), d (impossible date), f (no ';')
// and g (cut off) are dropped.
TEST(DhclientLeaseText, KeepsOnlyCompleteLeasesWithAReadableExpiry) {
    const auto leases = ParseDhclientLeases(
        "lease { interface \"a\"; expire 5 2027/01/15 09:00:00; }\n"
        "lease { interface \"b\"; expire epoch 1800000000; # comment ; }\n}\n"
        "lease { interface \"c\"; expire never; }\n"
        "lease { interface \"d\"; expire 5 2027/02/30x 09:00:00; }\n"
        "lease { interface \"e\"; option x \"}\"; expire epoch 12; }\n"
        "lease { interface \"f\"; expire epoch 13 }\n"
        "lease { interface \"g\"; expire epoch 14;");
    ASSERT_EQ(leases.size(), 3u);
    EXPECT_EQ(leases[0].interfaceName, "a");
    EXPECT_EQ(leases[0].expire, 1800003600);
    EXPECT_EQ(leases[1].interfaceName, "b");
    EXPECT_EQ(leases[1].expire, 1800000000);
    EXPECT_EQ(leases[2].interfaceName, "e");
    EXPECT_EQ(leases[2].expire, 12);
}

constexpr std::int32_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// One lease-file case: the hardware address asked for and the seconds left at kNow.
struct LeaseFileCase {
    const char* label;
    const char* mac;
    std::int32_t expected;
};

void PrintTo(const LeaseFileCase& c, std::ostream* os) {
    *os << c.label;
}

class DhclientLeaseFiles : public ::testing::TestWithParam<LeaseFileCase> {};

// The sysroot is the fixture lease tree in the source directory, where lease files sit in more
// than one directory.
TEST_P(DhclientLeaseFiles, TellTheLastLeaseOfTheAddress) {
    const ScopedEnv sysroot("VANTORO_SYSROOT",
                            std::string(VANTORO_SOURCE_DIR) + "/tests/fixtures/adapter/leases");
    // No bus at all: NetworkManager cannot answer and the lease files decide.
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantoro-bus");
    const auto records = MakeSystemDhcpRecords();
    testing::FakeClock clock(kNow);
    EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac(GetParam().mac)), GetParam().expected);
}

// Per the labels: the last lease of an interface wins (3600), the epoch form is matched by its
// hardware line (7200), and an expired lease in a second directory gives -3600. A lease with no
// usable expiry, or a file of another form, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Leases, DhclientLeaseFiles,
    ::testing::Values(LeaseFileCase{"ByInterfaceNameLastLeaseWins", "02:00:00:00:09:09", 3600},
                      LeaseFileCase{"ByHardwareLineEpochForm", "02:00:00:00:0a:0a", 7200},
                      LeaseFileCase{"ExpireNever", "02:00:00:00:0b:0b", 0},
                      LeaseFileCase{"ImpossibleDate", "02:00:00:00:0c:0c", 0},
                      LeaseFileCase{"StatementWithoutSemicolon", "02:00:00:00:0d:0d", 0},
                      LeaseFileCase{"CutOffBlock", "02:00:00:00:0e:0e", 0},
                      LeaseFileCase{"NotADhclientFile", "02:00:00:00:0f:0f", 0},
                      LeaseFileCase{"SecondDirectoryExpired", "02:00:00:00:10:10", -3600},
                      LeaseFileCase{"UnknownAddress", "02:00:00:00:99:99", 0}),
    [](const auto& row) { return std::string(row.param.label); });

// The stand-in NetworkManager (tests/support/nm_standin.py) on a private bus of its own.
class NetworkManagerStandin {
  public:
    // Two pipes: the child gets in[0] as stdin and out[1] as stdout. They are opened
    // close-on-exec, and dup2 onto 0 and 1 clears that flag only on the child's copies, so no
    // other pipe end leaks into the child.
    explicit NetworkManagerStandin(const std::vector<std::string>& devices) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> args = {
            "/usr/bin/python3", std::string(VANTORO_SOURCE_DIR) + "/tests/support/nm_standin.py"};
        for (const std::string& d : devices) {
            args.push_back("--device");
            args.push_back(d);
        }
        std::vector<char*> argv;
        // argv points into args, so args must live until posix_spawn returns.
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // These are the parent's ends; closing the parent's copies of the child's ends lets a read
        // see end of file once the child exits.
        stdin_.Reset(in[1]);
        stdout_.Reset(out[0]);
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        // The stand-in prints the bus address once its devices are in place.
        std::string line;
        // Reads one byte at a time for up to 60 seconds, polling in 500 ms steps. End of file or a
        // read error stops the loop with address_ empty, and the first newline ends the address.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{stdout_.get(), POLLIN, 0};
            if (::poll(&wait, 1, 500) <= 0) {
                continue;
            }
            char c = 0;
            if (::read(stdout_.get(), &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                address_ = line;
                break;
            }
            line.push_back(c);
        }
    }

    // Closing stdin comes first; then up to 200 checks 50 ms apart, about 10 seconds, before the
    // child is killed and reaped.
    ~NetworkManagerStandin() {
        stdin_.Reset();  // the stand-in stops its bus and itself
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    NetworkManagerStandin(const NetworkManagerStandin&) = delete;
    NetworkManagerStandin& operator=(const NetworkManagerStandin&) = delete;

    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
    std::string address_;
};

bool DbusmockAvailable() {
    return std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

class NetworkManagerLeases : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!DbusmockAvailable()) {
            return;
        }
        const std::string soon = std::to_string(static_cast<long long>(std::time(nullptr)) + 3600);
        standin_ = std::make_unique<NetworkManagerStandin>(std::vector<std::string>{
            "eth7,02:00:00:00:07:07,1800003600",
            "eth8,02:00:00:00:08:08,none",
            "eth9,02:00:00:00:09:09,noexpiry",
            "eth10,02:00:00:00:0a:0a,1799999900,device-hw",
            "eth11,02:00:00:00:0b:0b,text:soon",
            "eth12,02:00:00:00:0c:0c," + soon,
        });
    }
    static void TearDownTestSuite() { standin_.reset(); }
    void SetUp() override {
        if (!DbusmockAvailable()) {
            GTEST_SKIP() << "python3-dbusmock is not installed for /usr/bin/python3";
        }
        ASSERT_NE(standin_, nullptr);
        ASSERT_FALSE(standin_->address().empty()) << "the NetworkManager stand-in did not start";
    }

    static std::unique_ptr<NetworkManagerStandin> standin_;
};
std::unique_ptr<NetworkManagerStandin> NetworkManagerLeases::standin_;

TEST_F(NetworkManagerLeases, TellTheExpiryOfTheDevicesLease) {
    TempTree empty;
    const ScopedEnv sysroot("VANTORO_SYSROOT", empty.root().string());
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", standin_->address());
    struct Row {
        const char* mac;
        std::int32_t expected;
    };
    // Expected values are expiry minus kNow: 1800003600 gives 3600 and 1799999900 gives -100.
    const Row rows[] = {
        {"02:00:00:00:07:07", 3600},  // HwAddress on Device.Wired
        {"02:00:00:00:08:08", 0},     // no DHCP4Config
        {"02:00:00:00:09:09", 0},     // options without expiry
        {"02:00:00:00:0a:0a", -100},  // HwAddress on Device, expired
        {"02:00:00:00:0b:0b", 0},     // expiry that is no number
        {"78:dd:08:d2:3d:43", 0},     // the template's own address of the last device
        {"02:00:00:00:99:99", 0},     // no such device
    };
    const auto records = MakeSystemDhcpRecords();
    for (const Row& row : rows) {
        testing::FakeClock clock(kNow);
        EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac(row.mac)), row.expected) << row.mac;
    }
}

// The bus's unique name identifies a connection; it is empty when there is no bus or the name
// cannot be read.
std::string UniqueName(sd_bus* bus) {
    const char* name = nullptr;
    return bus != nullptr && sd_bus_get_unique_name(bus, &name) >= 0 && name ? name : "";
}

// A held connection is used for query after query, and one that was lost in between (cut
// under sd-bus, or closed) is opened again without the query losing NetworkManager's answer.
TEST_F(NetworkManagerLeases, HeldConnectionIsKeptAndOpenedAgainAfterItDrops) {
    TempTree empty;
    const ScopedEnv sysroot("VANTORO_SYSROOT", empty.root().string());
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", standin_->address());
    struct Row {
        const char* label;
        void (*lose)(sd_bus*);  // null: the connection stays as it is
    };
    const Row rows[] = {
        {"kept", nullptr},
        {"cut under it", [](sd_bus* b) { ::shutdown(sd_bus_get_fd(b), SHUT_RDWR); }},
        {"closed", [](sd_bus* b) { sd_bus_close(b); }},
    };
    // Each row gets a fresh HeldSystemBus; the first query opens the connection, and the second
    // must reuse it under the same unique name.
    for (const Row& row : rows) {
        HeldSystemBus held;
        const auto records = MakeSystemDhcpRecords(held);
        testing::FakeClock clock(kNow);
        EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac("02:00:00:00:0a:0a")), -100)
            << row.label;
        const std::string first = UniqueName(held.Get());
        ASSERT_FALSE(first.empty()) << row.label;
        EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac("02:00:00:00:07:07")), 3600)
            << row.label;
        EXPECT_EQ(UniqueName(held.Get()), first) << row.label << ": a second connection";
        // The connection is then lost in the row's way; the next query must still give -100 and,
        // when the connection was lost, carry a new unique name.
        if (row.lose != nullptr) {
            row.lose(held.Get());
        }
        EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac("02:00:00:00:0a:0a")), -100)
            << row.label;
        const std::string after = UniqueName(held.Get());
        EXPECT_FALSE(after.empty()) << row.label;
        if (row.lose != nullptr) {
            EXPECT_NE(after, first) << row.label << ": the lost connection is still in use";
        } else {
            EXPECT_EQ(after, first) << row.label;
        }
    }
}

// Without a bus the held source still answers from the lease files.
TEST(HeldBusLeases, NoBusLeavesTheLeaseFilesToAnswer) {
    const ScopedEnv sysroot("VANTORO_SYSROOT",
                            std::string(VANTORO_SOURCE_DIR) + "/tests/fixtures/adapter/leases");
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantoro-bus");
    HeldSystemBus held;
    const auto records = MakeSystemDhcpRecords(held);
    testing::FakeClock clock(kNow);
    EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac("02:00:00:00:09:09")), 3600);
    // The failed bus open leaves nothing held.
    EXPECT_EQ(held.Get(), nullptr);
}

TEST_F(NetworkManagerLeases, LeaseFilesAnswerWhatNetworkManagerDoesNotKnow) {
    const ScopedEnv sysroot("VANTORO_SYSROOT",
                            std::string(VANTORO_SOURCE_DIR) + "/tests/fixtures/adapter/leases");
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", standin_->address());
    const auto records = MakeSystemDhcpRecords();
    testing::FakeClock clock(kNow);
    // NetworkManager knows eth9's device but no expiry; dhclient's file has the lease.
    EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac("02:00:00:00:09:09")), 3600);
    // Both know: NetworkManager decides.
    EXPECT_EQ(GetDhcpLeaseRemaining(*records, clock, Mac("02:00:00:00:0a:0a")), -100);
}

// Uses the system-wide call with the real clock: eth12 was set to expire an hour after suite
// setup, so 3481 to 3600 seconds remain when this test runs within two minutes of setup.
TEST_F(NetworkManagerLeases, SystemQueryUsesTheRealClock) {
    TempTree empty;
    const ScopedEnv sysroot("VANTORO_SYSROOT", empty.root().string());
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", standin_->address());
    const std::int32_t lease = GetDhcpLeaseRemaining(Mac("02:00:00:00:0c:0c"));
    EXPECT_LE(lease, 3600);
    EXPECT_GT(lease, 3600 - 120);
}

}  // namespace
}  // namespace vantoro
