// How long the sleep agent holds a sleep back: from logind's PrepareForSleep(true) to the
// agent's delay inhibitor let go, beside its peer, a bare HTTPS POST of the same body to the
// same loopback server. The agent runs as in the tests (stand-in logind on a private bus,
// the substitute controller, the scripted server on 127.0.0.1:443), so this needs root.
//
// The peer is fair because the registration's POST is the one step of a sleep the agent
// cannot leave out: the same body, server, certificate and TLS library, one fresh
// connection each, from an already running process, as the agent makes it. What the ratio
// shows is what the rest of the agent's work (the bus, the adapter look-up, the controller,
// the inhibitor) adds to that. A sleep and a POST make one pair; the order within a pair is
// turned round every other pair, and each pair gives one ratio of times and one of CPU (the
// agent's every thread until its release is seen; the POST's own thread, the loopback
// server's thread left out of both). Every figure is printed as median [lowest-highest];
// the last line holds the ratios.
//
//   sleep-agent-bench [SLEEPS]      (default 20)
//
// Both moments are the stand-in's own lines in its events file, each written as it
// happens, seen through inotify.
#include <sys/inotify.h>

#include <poll.h>
#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/linux/unique_fd.h"
#include "bench/spread.h"
#include "registration/registration.h"
#include "tests/sleepagent/agent_rig.h"

namespace {

using vantoro::bench::Spread;

using Clock = std::chrono::steady_clock;
using vantoro::test::AgentProcess;
using vantoro::test::AgentRig;

constexpr const char* kAnnounced = "PrepareForSleep true\n";
constexpr const char* kReleased = "inhibitor released by vantoro-sleep-agent\n";

double Ms(Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

// CPU time the process has run, every thread, in ms (the scheduler's own count, in ns).
double ProcessCpuMs(pid_t pid) {
    double ns = 0;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        double onCpu = 0;
        if (in >> onCpu) ns += onCpu;
    }
    return ns / 1e6;
}

// CPU time of the calling thread, in ms.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One measured step: its time and the CPU it took.
struct Figures {
    double ms = 0;
    double cpuMs = 0;
};

// One sleep announced as a lid would; the time from the announcement's line to the
// release's line and the agent's CPU until the release was seen, or nothing when either
// line did not come within 30 s.
std::optional<Figures> OneSleep(const AgentRig& rig, const AgentProcess& agent, int nth) {
    const std::string path = rig.EventsPath();
    const vantoro::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch || inotify_add_watch(watch.get(), path.c_str(), IN_MODIFY) < 0) return std::nullopt;
    const std::size_t from = rig.Events().size();

    // The call returns only after the stand-in has written its line: made from another
    // thread, so that this one sees the line as it is written.
    const double cpuBefore = ProcessCpuMs(agent.Pid());
    auto call = std::async(std::launch::async, [&rig] { return rig.Call("AnnounceSleep"); });
    double cpuAtRelease = 0;
    std::optional<Clock::time_point> announced;
    std::optional<Clock::time_point> released;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!released && Clock::now() < deadline) {
        pollfd ready{watch.get(), POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const auto now = Clock::now();
        char buffer[4096];
        while (read(watch.get(), buffer, sizeof buffer) > 0) {
        }
        const std::string text = rig.Events().substr(from);
        if (!announced && text.find(kAnnounced) != std::string::npos) announced = now;
        if (announced && text.find(kReleased) != std::string::npos) {
            released = now;
            cpuAtRelease = ProcessCpuMs(agent.Pid());
        }
    }
    if (!call.get() || !announced || !released) return std::nullopt;
    // The agent is ready for the next sleep once it holds a new inhibitor.
    if (!agent.WaitForLog("holding a delay inhibitor", nth + 1)) return std::nullopt;
    return Figures{Ms(*released - *announced), cpuAtRelease - cpuBefore};
}

// The peer: the bench's own POST, made on this thread; its CPU is this thread's (the
// loopback server's thread is left out, as it is for the agent).
std::optional<Figures> OnePost(const std::string& body) {
    const double cpuBefore = ThreadCpuMs();
    const auto start = Clock::now();
    const vantoro::ExchangeResult result = vantoro::SystemTransport().Exchange(
        u"https://localhost/wowinfo.php",
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const auto end = Clock::now();
    const double cpu = ThreadCpuMs() - cpuBefore;
    if (result.status != vantoro::ExchangeResult::Status::Completed || result.text != u"Success") {
        std::fprintf(stderr, "sleep-agent-bench: the bare POST failed: %s\n", result.error.c_str());
        return std::nullopt;
    }
    return Figures{Ms(end - start), cpu};
}

}  // namespace

int main(int argc, char** argv) {
    const int sleeps = std::clamp(argc > 1 ? std::atoi(argv[1]) : 20, 1, 200);
    AgentRig rig;
    vantoro::test::RigOptions options;
    // Long enough that the agent's CPU, read when the release is seen, holds none of its
    // work after the resume.
    options.resumeDelayMs = 250;
    std::string error;
    bool skip = false;
    if (!rig.Start(options, error, skip)) {
        std::fprintf(stderr, "sleep-agent-bench: %s%s\n", error.c_str(),
                     skip ? " (port 443 needs root)" : "");
        return 1;
    }
    AgentProcess agent;
    if (!rig.StartAgent(agent, "agent")) {
        std::fprintf(stderr, "sleep-agent-bench: the agent did not start:\n%s",
                     agent.Log().c_str());
        return 1;
    }

    // The first sleep after the agent started is shown on its own; its registration body is
    // the one the bare POST sends.
    const auto first = OneSleep(rig, agent, 1);
    const std::vector<std::string> bodies = rig.Bodies();
    if (!first || bodies.empty()) {
        std::fprintf(stderr, "sleep-agent-bench: the first sleep failed:\n%s\n%s",
                     rig.Events().c_str(), agent.Log().c_str());
        return 1;
    }
    const std::string body = bodies.front();
    // The bench's own first exchange: the first TLS set-up of a process costs more.
    const auto firstPost = OnePost(body);
    if (!firstPost) return 1;

    std::vector<double> held, posts, heldCpu, postCpu, ratios, cpuRatios;
    for (int n = 0; n < sleeps; ++n) {
        std::optional<Figures> post;
        if (n % 2 == 1) {
            post = OnePost(body);
            if (!post) return 1;
        }
        const auto sleep = OneSleep(rig, agent, n + 2);
        if (!sleep) {
            std::fprintf(stderr, "sleep-agent-bench: sleep %d failed:\n%s", n + 2,
                         agent.Log().c_str());
            return 1;
        }
        if (n % 2 == 0) {
            post = OnePost(body);
            if (!post) return 1;
        }
        held.push_back(sleep->ms);
        posts.push_back(post->ms);
        heldCpu.push_back(sleep->cpuMs);
        postCpu.push_back(post->cpuMs);
        ratios.push_back(sleep->ms / post->ms);
        cpuRatios.push_back(sleep->cpuMs / post->cpuMs);
    }
    std::printf(
        "first sleep after the agent started: %.1f ms; first POST of this process: %.1f ms\n",
        first->ms, firstPost->ms);
    std::printf(
        "%d pairs of a sleep and a POST of the same %zu-byte body; "
        "median [lowest-highest]\n",
        sleeps, body.size());
    std::printf("%-42s %-30s %s\n", "", "time", "cpu");
    std::printf("%-42s %-30s %s\n", "PrepareForSleep(true) to inhibitor let go",
                Spread(held, 1, " ms").c_str(), Spread(heldCpu, 2, " ms").c_str());
    std::printf("%-42s %-30s %s\n", "bare HTTPS POST", Spread(posts, 1, " ms").c_str(),
                Spread(postCpu, 2, " ms").c_str());
    std::printf("ratios, pairs: time %s, cpu %s\n", Spread(ratios, 2, "x").c_str(),
                Spread(cpuRatios, 2, "x").c_str());
    return 0;
}
