// The system's generator on Linux draws a page of bytes at a time: a forked child must
// not hand out the bytes its parent still holds, nor the parent the child's.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "arming/records.h"

namespace vantoro {
namespace {

std::array<int, 32> Draw32() {
    std::array<int, 32> out{};
    for (int& v : out) {
        v = SystemRandom().Next15().value_or(-1);
    }
    return out;
}

TEST(SystemRandom, AForkedChildDrawsOtherValuesThanItsParent) {
    Draw32();  // the parent holds bytes it has not handed out yet
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::array<int, 32> drawn = Draw32();
        const ssize_t wrote = ::write(pipeEnds[1], drawn.data(), sizeof drawn);
        ::_exit(wrote == static_cast<ssize_t>(sizeof drawn) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const std::array<int, 32> parent = Draw32();
    std::array<int, 32> fromChild{};
    std::size_t got = 0;
    while (got < sizeof fromChild) {
        const ssize_t n = ::read(pipeEnds[0], reinterpret_cast<char*>(fromChild.data()) + got,
                                 sizeof fromChild - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof fromChild);
    for (const int v : parent) {
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 1 << 15);
    }
    // 32 draws of 15 bits alike by chance: never in practice.
    EXPECT_NE(parent, fromChild);
}

// Threads share the one source: each value is handed out once (a lost lock would hand the
// same bytes to two threads, which this would see as far more repeats than chance gives).
TEST(SystemRandom, ThreadsDrawWithoutSharingValues) {
    constexpr int kThreads = 4;
    constexpr int kEach = 4000;
    std::vector<std::vector<int>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) {
                drawn[t].push_back(SystemRandom().Next15().value_or(-1));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Runs of 4 values (60 bits) seen twice: none by chance among 16,000 draws.
    std::set<std::array<int, 4>> runs;
    std::size_t total = 0;
    for (const auto& values : drawn) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kEach));
        for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
            runs.insert({values[i], values[i + 1], values[i + 2], values[i + 3]});
            ++total;
        }
    }
    EXPECT_EQ(runs.size(), total);
}

}  // namespace
}  // namespace vantoro
