// A host name with several addresses, from a hosts file of the test's own, mounted over
// /etc/hosts in a private mount namespace of a child process (the system's file is never
// touched). The look-up must keep the last address of the list.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/arming/arming_fakes.h"
#include "tests/arming/private_bus.h"
#include "tests/support/test_certs.h"

namespace vantoro::test {
namespace {

constexpr int kNoNamespace = 77;

// In the child: the hosts files mounted, then the answer written to `out`.
[[noreturn]] void LookUpInOwnNamespace(const std::string& dir, int out) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir + "/host.conf").c_str(), "/etc/host.conf", nullptr, MS_BIND, nullptr) != 0) {
        _exit(kNoNamespace);
    }
    const std::optional<Ipv4Address> address =
        SystemNetwork().LookUpLastAddress("several.vantoro.test");
    const std::string text = address ? Dotted(*address) : "none";
    const ssize_t written = write(out, text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
}

TEST(SystemNetworkHosts, NameWithSeveralAddressesGivesTheLast) {
    const RemovedAtEnd dir(MakeTempDir("arming-hosts"));
    std::ofstream(dir.Path() + "/hosts") << "127.0.0.1 localhost\n"
                                            "192.0.2.1 several.vantoro.test\n"
                                            "198.51.100.2 several.vantoro.test\n"
                                            "203.0.113.3 several.vantoro.test\n";
    std::ofstream(dir.Path() + "/host.conf") << "multi on\n";

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        LookUpInOwnNamespace(dir.Path(), pipeFds[1]);
    }
    close(pipeFds[1]);
    std::string answer;
    char buffer[64];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "no private mount namespace here (needs root or CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(answer, "203.0.113.3");
}

}  // namespace
}  // namespace vantoro::test
