// What one `schedule add` costs the server as schedules grow: the admin socket's handler on
// a Scheduler over the SQLite operator store in a temporary folder, each add followed by the
// timer work it leaves on the loop. The existing schedules are written to the store first.
//   regserver-schedule-bench [EXISTING ...]      (default 0 2500; 50 adds each)
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "regserver/audit/audit_log.h"
#include "regserver/core/log.h"
#include "regserver/schedule/schedule_commands.h"
#include "regserver/schedule/scheduler.h"
#include "regserver/store/operator_store_sqlite.h"

namespace {

using namespace vantoro::regserver;
using Clock = std::chrono::steady_clock;

constexpr int kAdds = 50;

// Milliseconds per add with `existing` schedules there first; -1 when something failed.
double Measure(const std::string& dir, int existing) {
    const std::string path = dir + "/bench-" + std::to_string(existing) + ".db";
    std::string error;
    auto store = SqliteOperatorStore::Open(path, error);
    if (!store) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.c_str());
        return -1;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (int i = 0; i < existing; ++i) {
        StoredSchedule s;
        s.machine = "machine-" + std::to_string(i % 500);
        s.days = 0x1f;
        s.minute = (i * 7) % 1440;
        s.zone = i % 2 == 0 ? "Europe/Berlin" : "America/New_York";
        s.createdAt = now;
        s.handledUntil = now;
        if (store->AddSchedule(s, error) == 0) {
            std::fprintf(stderr, "cannot add a schedule: %s\n", error.c_str());
            return -1;
        }
    }
    boost::asio::io_context io;
    Log log;
    AuditLog audit(*store, log);
    Scheduler scheduler(*store, io, log, audit, [](const std::string&, const Requester&) {
        return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt, "sent"};
    });
    scheduler.Start();
    io.poll();
    const AdminCommands commands = ScheduleCommands(scheduler);
    const auto start = Clock::now();
    for (int i = 0; i < kAdds; ++i) {
        char at[8];
        std::snprintf(at, sizeof at, "%02d:30", i % 24);
        const auto answer = commands("schedule add bench-" + std::to_string(i) + " mon,wed " + at +
                                     " Europe/Berlin");
        if (!answer || answer->rfind("schedule\t", 0) != 0) {
            std::fprintf(stderr, "add refused: %s\n", answer ? answer->c_str() : "(none)");
            return -1;
        }
        io.restart();
        io.poll();  // the timer work the add posted
    }
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kAdds;
    scheduler.Stop();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) {
        counts = {0, 2500};
    }
    char pattern[] = "/tmp/schedule-bench-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
    for (const int existing : counts) {
        const double ms = Measure(dir, existing);
        if (ms < 0) {
            status = 1;
            continue;
        }
        std::printf("%5d schedules: %.2f ms per schedule add (%d adds)\n", existing, ms, kAdds);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
