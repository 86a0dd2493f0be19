// Starts programs on an X display and measures each to its first mapped window: wall time,
// CPU (user + system, every thread) and PSS at that moment. The commands take turns, many
// rounds, the order turned round every other round so that none always goes first; each
// figure is printed as its median and range, and each program's ratios to the first (the
// reference) are taken within each round, so a drift in the machine's load touches both
// sides of a ratio alike. The last line holds the ratios: median [lowest-highest].
//
//   first-window RUNS TIMEOUT_MS -- REFERENCE_CMD ARGS... -- CMD ARGS... [-- CMD ...]
//
// Without a window manager a top-level window is a child of the root, so one
// SubstructureNotify selection on the root sees every map.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"

namespace {

using vantoro::bench::Spread;

using Clock = std::chrono::steady_clock;

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    double pssKiB = 0;
};

struct Connection {
    xcb_connection_t* c = nullptr;
    explicit Connection(xcb_connection_t* connection) : c(connection) {}
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

std::optional<double> PssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (in >> key) {
        if (key == "Pss:") {
            double value = 0;
            if (in >> value) return value;
            return std::nullopt;
        }
        in.ignore(1 << 12, '\n');
    }
    return std::nullopt;
}

double Millis(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// One start of `argv`: the child is killed once its first window is mapped, so its CPU
// figure is what it used to get there.
std::optional<Sample> RunOnce(Connection& x, xcb_window_t root, std::vector<char*>& argv,
                              int timeoutMs) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::optional<Sample> sample;
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    pollfd watch{xcb_get_file_descriptor(x.c), POLLIN, 0};
    while (!sample && Clock::now() < deadline) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(x.c),
                                                                         &std::free);
        if (!event) {
            if (xcb_connection_has_error(x.c)) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            poll(&watch, 1, static_cast<int>(std::max<long>(1, std::min<long>(left.count(), 50))));
            continue;
        }
        if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
        const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
        if (map->event != root || map->override_redirect) continue;
        const auto mapped = Clock::now();
        const auto pss = PssKiB(pid);
        if (!pss) break;
        sample = Sample{std::chrono::duration<double, std::milli>(mapped - start).count(), 0, *pss};
    }
    kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    if (sample) sample->cpuMs = Millis(usage.ru_utime) + Millis(usage.ru_stime);
    // Windows of the killed client go with its connection; drain what is left.
    xcb_flush(x.c);
    while (auto* stale = xcb_poll_for_event(x.c)) std::free(stale);
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::string(argv[3]) != "--") {
        std::fputs("usage: first-window RUNS TIMEOUT_MS -- CMD ARGS... [-- CMD ARGS...]\n", stderr);
        return 2;
    }
    const int runs = std::clamp(std::atoi(argv[1]), 1, 500);
    const int timeoutMs = std::clamp(std::atoi(argv[2]), 100, 60000);
    std::vector<std::vector<char*>> commands(1);
    for (int i = 4; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            commands.emplace_back();
        } else {
            commands.back().push_back(argv[i]);
        }
    }
    for (auto& command : commands) {
        if (command.empty()) {
            std::fputs("first-window: an empty command\n", stderr);
            return 2;
        }
        command.push_back(nullptr);
    }

    int screenNumber = 0;
    Connection x(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(x.c)) {
        std::fputs("first-window: no X display (DISPLAY)\n", stderr);
        return 1;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x.c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
        xcb_request_check(
            x.c, xcb_change_window_attributes_checked(x.c, root, XCB_CW_EVENT_MASK, &mask)),
        &std::free);
    if (error) {
        std::fputs("first-window: cannot watch the root window\n", stderr);
        return 1;
    }

    // One unmeasured start each warms the page cache.
    for (auto& command : commands) RunOnce(x, root, command, timeoutMs);
    std::vector<std::vector<Sample>> samples(commands.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t turn = 0; turn < commands.size(); ++turn) {
            const std::size_t k = run % 2 == 0 ? turn : commands.size() - 1 - turn;
            const auto sample = RunOnce(x, root, commands[k], timeoutMs);
            if (!sample) {
                std::fprintf(stderr, "first-window: %s showed no window within %d ms\n",
                             commands[k][0], timeoutMs);
                return 1;
            }
            samples[k].push_back(*sample);
        }
    }

    // A program's file name, or its whole path when another program has the same name.
    const auto name = [&](std::size_t k) {
        const auto base = [](const char* path) {
            const std::string text = path;
            return text.substr(text.find_last_of('/') + 1);
        };
        for (std::size_t other = 0; other < commands.size(); ++other) {
            if (other != k && base(commands[other][0]) == base(commands[k][0])) {
                return std::string(commands[k][0]);
            }
        }
        return base(commands[k][0]);
    };
    const auto figure = [](const std::vector<Sample>& list, double Sample::*field) {
        std::vector<double> values;
        for (const Sample& s : list) values.push_back(s.*field);
        return values;
    };
    const auto ratios = [](const std::vector<double>& top, const std::vector<double>& bottom) {
        std::vector<double> values;
        for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) {
            values.push_back(top[i] / bottom[i]);
        }
        return values;
    };
    constexpr double Sample::*kFields[] = {&Sample::wallMs, &Sample::cpuMs, &Sample::pssKiB};
    int width = 8;
    for (std::size_t k = 0; k < commands.size(); ++k) {
        width = std::max(width, static_cast<int>(name(k).size()));
    }
    std::printf("%d rounds; median [lowest-highest]\n", runs);
    std::printf("%-*s %-24s %-24s %-24s\n", width, "program", "window ms", "cpu ms", "pss KiB");
    for (std::size_t k = 0; k < commands.size(); ++k) {
        std::printf("%-*s", width, name(k).c_str());
        for (const auto field : kFields) {
            std::printf(" %-24s", Spread(figure(samples[k], field), 1, "").c_str());
        }
        std::printf("\n");
    }
    std::string last = "ratios to " + name(0) + ", pairs of one round:";
    for (std::size_t k = 1; k < commands.size(); ++k) {
        last += (k > 1 ? "; " : " ") + name(k);
        const char* labels[] = {" window ", ", cpu ", ", pss "};
        for (std::size_t f = 0; f < std::size(kFields); ++f) {
            last += labels[f] +
                    Spread(ratios(figure(samples[k], kFields[f]), figure(samples[0], kFields[f])),
                           2, "x");
        }
    }
    std::printf("%s\n", last.c_str());
    return 0;
}
