// Timed wakes: when a rule runs (weekdays, zones far from UTC, clock changes), what the
// scheduler does with runs that fell while the server was down, and its timer.
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "regserver/audit/audit_log.h"
#include "regserver/schedule/schedule_rule.h"
#include "regserver/schedule/scheduler.h"
#include "regserver/store/operator_store_sqlite.h"
#include "tests/regserver/memory_operator_store.h"

namespace vantoro::regserver {
namespace {

using namespace std::chrono;

// Seconds since 1970 of a UTC time.
std::int64_t Utc(int y, unsigned mo, unsigned d, int h, int mi) {
    const sys_days date{year{y} / month{mo} / day{d}};
    return duration_cast<seconds>(date.time_since_epoch()).count() + h * 3600 + mi * 60;
}

unsigned Days(const char* text) {
    std::string error;
    return ParseDays(text, error).value_or(0);
}

struct NextRunCase {
    const char* what;
    const char* days;
    int minute;
    const char* zone;
    std::int64_t after;
    std::int64_t expected;
};

TEST(ScheduleRule, NextRunAcrossWeekdaysZonesAndClockChanges) {
    const NextRunCase cases[] = {
        {"Friday afternoon: weekdays go on on Monday", "weekdays", 7 * 60 + 30, "Europe/Berlin",
         Utc(2027, 1, 15, 12, 0), Utc(2027, 1, 18, 6, 30)},
        {"Monday before the time: the same day", "weekdays", 7 * 60 + 30, "Europe/Berlin",
         Utc(2027, 1, 18, 6, 0), Utc(2027, 1, 18, 6, 30)},
        {"at the very run: the next day", "weekdays", 7 * 60 + 30, "Europe/Berlin",
         Utc(2027, 1, 18, 6, 30), Utc(2027, 1, 19, 6, 30)},
        {"weekend in summer time", "weekend", 9 * 60, "America/New_York", Utc(2027, 7, 14, 0, 0),
         Utc(2027, 7, 17, 13, 0)},
        {"Berlin skips 02:30: the first minute after the change", "sun", 2 * 60 + 30,
         "Europe/Berlin", Utc(2027, 3, 27, 0, 0), Utc(2027, 3, 28, 1, 0)},
        {"Berlin has 02:30 twice: the first", "sun", 2 * 60 + 30, "Europe/Berlin",
         Utc(2027, 10, 30, 0, 0), Utc(2027, 10, 31, 0, 30)},
        {"Berlin's second 02:30 is not a second run", "sun", 2 * 60 + 30, "Europe/Berlin",
         Utc(2027, 10, 31, 0, 30), Utc(2027, 11, 7, 1, 30)},
        {"New York skips 02:30", "sun", 2 * 60 + 30, "America/New_York", Utc(2027, 3, 13, 0, 0),
         Utc(2027, 3, 14, 7, 0)},
        {"New York has 01:30 twice: the first", "sun", 60 + 30, "America/New_York",
         Utc(2027, 11, 6, 0, 0), Utc(2027, 11, 7, 5, 30)},
        {"New York's second 01:30 is not a second run", "sun", 60 + 30, "America/New_York",
         Utc(2027, 11, 7, 5, 30), Utc(2027, 11, 14, 6, 30)},
        {"UTC+14: Monday morning there is Sunday in UTC", "mon", 6 * 60, "Pacific/Kiritimati",
         Utc(2027, 1, 17, 0, 0), Utc(2027, 1, 17, 16, 0)},
        {"UTC-11: Friday night there is Saturday in UTC", "fri", 23 * 60, "Pacific/Pago_Pago",
         Utc(2027, 1, 15, 0, 0), Utc(2027, 1, 16, 10, 0)},
        {"midnight in UTC itself", "daily", 0, "UTC", Utc(2027, 1, 15, 0, 0),
         Utc(2027, 1, 16, 0, 0)},
    };
    for (const NextRunCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto next = NextRun(ScheduleRule{Days(c.days), c.minute, c.zone}, c.after, error);
        ASSERT_TRUE(next.has_value()) << error;
        EXPECT_EQ(*next, c.expected) << FormatInZone(*next, c.zone);
    }
}

TEST(ScheduleRule, InvalidRulesAreRefusedWithTheReason) {
    struct Case {
        ScheduleRule rule;
        const char* says;
    };
    const Case cases[] = {
        {{Days("mon"), 450, "Mars/Olympus"}, "unknown time zone \"Mars/Olympus\""},
        {{Days("mon"), 450, ""}, "unknown time zone"},
        {{Days("mon"), 450, "Etc/Unknown"}, "unknown time zone"},
        {{0, 450, "Europe/Berlin"}, "at least one day"},
        {{Days("mon"), 24 * 60, "Europe/Berlin"}, "00:00 to 23:59"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(NextRun(c.rule, Utc(2027, 1, 1, 0, 0), error).has_value()) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_TRUE(ValidZone("Pacific/Kiritimati", error)) << error;
    EXPECT_FALSE(ValidZone("Europe/Berlin ", error));
}

TEST(ScheduleRule, DaysAndTimesReadAndWriteBack) {
    std::string error;
    EXPECT_EQ(ParseDays("weekdays", error), 0x1fU);
    EXPECT_EQ(ParseDays("weekend", error), 0x60U);
    EXPECT_EQ(ParseDays("daily", error), 0x7fU);
    EXPECT_EQ(ParseDays("mon,wed,sun", error), 0x45U);
    EXPECT_EQ(DaysText(0x45), "mon,wed,sun");
    for (const char* bad : {"", "mon,", "Monday", "mon,,tue", "mon tue"}) {
        EXPECT_FALSE(ParseDays(bad, error).has_value()) << bad;
    }
    EXPECT_EQ(ParseClock("07:30", error), 450);
    EXPECT_EQ(ParseClock("23:59", error), 23 * 60 + 59);
    EXPECT_EQ(ClockText(450), "07:30");
    for (const char* bad : {"7:30", "24:00", "12:60", "12-30", "12:30:00", ""}) {
        EXPECT_FALSE(ParseClock(bad, error).has_value()) << bad;
    }
    EXPECT_EQ(FormatInZone(Utc(2027, 3, 28, 1, 0), "Europe/Berlin"),
              "2027-03-28 03:00 (UTC+02:00)");
    EXPECT_EQ(FormatInZone(Utc(2027, 1, 15, 11, 0), "America/New_York"),
              "2027-01-15 06:00 (UTC-05:00)");
}

// The scheduler over a store in memory and a clock the test sets.
struct SchedulerRig {
    test::MemoryOperatorStore store;
    boost::asio::io_context io;
    Log log;
    std::int64_t nowMs = 0;
    AuditLog audit{store, log, [this] { return nowMs / 1000; }};
    std::vector<std::pair<std::string, Requester>> wakes;
    Scheduler scheduler{store,
                        io,
                        log,
                        audit,
                        [this](const std::string& id, const Requester& who) {
                            wakes.emplace_back(id, who);
                            return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt,
                                               std::nullopt, "sent to " + id};
                        },
                        [this] { return nowMs; }};
};

TEST(Scheduler, RunsMissedWhileDownAreReportedAtStartNotSent) {
    SchedulerRig rig;
    std::string error;
    StoredSchedule s;
    s.machine = "desk-1";
    s.days = Days("daily");
    s.minute = 7 * 60 + 30;
    s.zone = "Europe/Berlin";
    s.handledUntil = Utc(2027, 1, 18, 0, 0);
    ASSERT_EQ(rig.store.AddSchedule(s, error), 1);
    // Down from Monday night until Wednesday noon: Monday's, Tuesday's and Wednesday's runs.
    rig.nowMs = Utc(2027, 1, 20, 12, 0) * 1000;
    rig.scheduler.Start();
    EXPECT_TRUE(rig.wakes.empty());

    const std::vector<WakeRecord> history = rig.store.Wakes("desk-1", 10);
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0].by, "schedule");
    EXPECT_EQ(history[0].who, "1");
    EXPECT_EQ(history[0].result, "missed");
    EXPECT_EQ(history[0].requestedAt, Utc(2027, 1, 18, 6, 30) * 1000);
    EXPECT_NE(history[0].message.find("and 2 more"), std::string::npos) << history[0].message;
    EXPECT_TRUE(history[0].sent.empty());

    const std::vector<AuditEntry> audit = rig.store.Audit(10);
    ASSERT_EQ(audit.size(), 1U);
    EXPECT_EQ(audit[0].actor, "schedule 1");
    EXPECT_EQ(audit[0].action, "wake missed");
    EXPECT_NE(audit[0].detail.find("desk-1"), std::string::npos);

    // Reported once: a second start finds nothing more, and the next run is tomorrow's.
    rig.scheduler.Start();
    EXPECT_EQ(rig.store.Wakes("desk-1", 10).size(), 1U);
    const auto listed = rig.scheduler.List();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].next, Utc(2027, 1, 21, 6, 30));
}

TEST(Scheduler, DueRunWakesOnceAsTheScheduleAndLateOnesAreReported) {
    SchedulerRig rig;
    rig.nowMs = Utc(2027, 1, 18, 5, 0) * 1000;
    rig.scheduler.Start();
    std::string error;
    const auto berlin = rig.scheduler.Add(
        "desk-1", {Days("weekdays"), 7 * 60 + 30, "Europe/Berlin"}, "operator admin", error);
    ASSERT_TRUE(berlin.has_value()) << error;
    const auto york = rig.scheduler.Add("desk-2", {Days("weekdays"), 7 * 60, "America/New_York"},
                                        "command line", error);
    ASSERT_TRUE(york.has_value()) << error;
    EXPECT_FALSE(rig.scheduler.Add("desk-3", {Days("mon"), 60, "Nowhere/Town"}, "x", error));
    EXPECT_NE(error.find("Nowhere/Town"), std::string::npos);
    EXPECT_EQ(rig.store.Schedules().size(), 2U);

    // Berlin's 07:30 is 06:30 UTC; a few seconds after it, it goes out once.
    rig.nowMs = Utc(2027, 1, 18, 6, 30) * 1000 + 2500;
    rig.scheduler.RunDue();
    rig.scheduler.RunDue();
    ASSERT_EQ(rig.wakes.size(), 1U);
    EXPECT_EQ(rig.wakes[0].first, "desk-1");
    EXPECT_EQ(rig.wakes[0].second.by, "schedule");
    EXPECT_EQ(rig.wakes[0].second.who, std::to_string(*berlin));

    // New York's 07:00 (12:00 UTC) finds the loop an hour late: reported, not sent.
    rig.nowMs = Utc(2027, 1, 18, 13, 0) * 1000;
    rig.scheduler.RunDue();
    EXPECT_EQ(rig.wakes.size(), 1U);
    const auto missed = rig.store.Wakes("desk-2", 10);
    ASSERT_EQ(missed.size(), 1U);
    EXPECT_EQ(missed[0].result, "missed");
    EXPECT_EQ(missed[0].who, std::to_string(*york));

    // Removed: never again.
    ASSERT_TRUE(rig.scheduler.Remove(*berlin, "operator admin", error)) << error;
    EXPECT_FALSE(rig.scheduler.Remove(*berlin, "operator admin", error));
    EXPECT_NE(error.find("no schedule"), std::string::npos);
    rig.nowMs = Utc(2027, 1, 19, 6, 30) * 1000 + 1000;
    rig.scheduler.RunDue();
    EXPECT_EQ(rig.wakes.size(), 1U);
    bool added = false;
    bool removed = false;
    for (const AuditEntry& e : rig.store.Audit(20)) {
        added = added || (e.action == "schedule added" && e.actor == "operator admin");
        removed = removed || (e.action == "schedule removed" && e.actor == "operator admin");
    }
    EXPECT_TRUE(added);
    EXPECT_TRUE(removed);
}

// Two servers over one database whose timers fire together: the other server looks at the
// schedule while the first is sending its run, and must not send it again.
TEST(Scheduler, TwoServersOnOneStoreSendADueRunOnce) {
    test::MemoryOperatorStore store;
    boost::asio::io_context io;
    Log log;
    std::int64_t nowMs = Utc(2027, 1, 18, 5, 0) * 1000;
    AuditLog audit{store, log, [&nowMs] { return nowMs / 1000; }};
    std::vector<std::string> sentBy;
    std::function<void()> whileSending;
    auto clock = [&nowMs] { return nowMs; };
    Scheduler first{store,
                    io,
                    log,
                    audit,
                    [&](const std::string& id, const Requester&) {
                        sentBy.push_back("first");
                        if (whileSending) {
                            whileSending();
                        }
                        return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt,
                                           "sent to " + id};
                    },
                    clock};
    Scheduler second{store,
                     io,
                     log,
                     audit,
                     [&](const std::string& id, const Requester&) {
                         sentBy.push_back("second");
                         return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt,
                                            "sent to " + id};
                     },
                     clock};
    first.Start();
    second.Start();
    std::string error;
    ASSERT_TRUE(first.Add("desk-1", {Days("daily"), 7 * 60 + 30, "Europe/Berlin"}, "x", error))
        << error;
    whileSending = [&second] { second.RunDue(); };
    nowMs = Utc(2027, 1, 18, 6, 30) * 1000 + 1000;
    first.RunDue();
    second.RunDue();
    const std::vector<std::string> once = {"first"};
    EXPECT_EQ(sentBy, once);
    // The next day's run is claimed afresh, by whichever server comes first.
    whileSending = nullptr;
    nowMs = Utc(2027, 1, 19, 6, 30) * 1000 + 1000;
    second.RunDue();
    first.RunDue();
    const std::vector<std::string> twice = {"first", "second"};
    EXPECT_EQ(sentBy, twice);
}

TEST(Scheduler, TheTimerFiresAtTheNextRun) {
    SchedulerRig rig;
    // The clock runs as the real one does, starting a moment before a run.
    const std::int64_t due = Utc(2027, 1, 18, 6, 30);
    const auto started = steady_clock::now();
    const std::int64_t startMs = due * 1000 - 1500;
    rig.nowMs = startMs;
    std::string error;
    ASSERT_TRUE(rig.scheduler.Add("desk-1", {Days("mon"), 7 * 60 + 30, "Europe/Berlin"},
                                  "command line", error))
        << error;
    Scheduler timed(
        rig.store, rig.io, rig.log, rig.audit,
        [&](const std::string& id, const Requester& who) {
            rig.wakes.emplace_back(id, who);
            rig.io.stop();
            return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt, "sent"};
        },
        [&] {
            return startMs + duration_cast<milliseconds>(steady_clock::now() - started).count();
        });
    timed.Start();
    // The run itself goes on the scheduler's own thread: the loop waits until it stops it.
    const auto guard = boost::asio::make_work_guard(rig.io);
    rig.io.run_for(seconds(20));
    ASSERT_EQ(rig.wakes.size(), 1U);
    EXPECT_EQ(rig.wakes[0].first, "desk-1");
    EXPECT_EQ(rig.wakes[0].second.by, "schedule");
    timed.Stop();
}

TEST(Scheduler, SchedulesAreKeptInTheDatabaseFile) {
    const std::string path =
        ::testing::TempDir() + "schedules-" + std::to_string(::getpid()) + ".db";
    std::remove(path.c_str());
    std::string error;
    {
        auto store = SqliteOperatorStore::Open(path, error);
        ASSERT_TRUE(store) << error;
        StoredSchedule s{0,  std::string("raw\x01id", 6), Days("sat"), 9 * 60, "Asia/Tokyo", 100,
                         200};
        EXPECT_EQ(store->AddSchedule(s, error), 1);
        s.machine = "other";
        EXPECT_EQ(store->AddSchedule(s, error), 2);
        EXPECT_EQ(store->SaveScheduleHandled(1, 300, error), OperatorStore::Change::Done);
        EXPECT_EQ(store->RemoveSchedule(2, error), OperatorStore::Change::Done);
        EXPECT_EQ(store->RemoveSchedule(2, error), OperatorStore::Change::Absent);
    }
    auto store = SqliteOperatorStore::Open(path, error);
    ASSERT_TRUE(store) << error;
    const auto kept = store->Schedules();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].machine, std::string("raw\x01id", 6));
    EXPECT_EQ(kept[0].days, Days("sat"));
    EXPECT_EQ(kept[0].minute, 9 * 60);
    EXPECT_EQ(kept[0].zone, "Asia/Tokyo");
    EXPECT_EQ(kept[0].createdAt, 100);
    EXPECT_EQ(kept[0].handledUntil, 300);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::remove((path + suffix).c_str());
    }
}

}  // namespace
}  // namespace vantoro::regserver
