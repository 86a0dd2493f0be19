// Timed wakes: when a rule runs (weekdays, zones far from UTC, clock changes), what the
// scheduler does with runs that fell while the server was down, and its timer.
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "regserver/audit/audit_log.h"
#include "regserver/console/console.h"
#include "regserver/history/wake_history.h"
#include "regserver/schedule/schedule_commands.h"
#include "regserver/schedule/schedule_ports.h"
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
    // What a send does before it returns (a wake routed to another server waits for it).
    std::function<void()> whileSending;
    Scheduler scheduler{store,
                        io,
                        log,
                        audit,
                        [this](const std::string& id, const Requester& who) {
                            wakes.emplace_back(id, who);
                            if (whileSending) {
                                whileSending();
                            }
                            return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt,
                                               std::nullopt, "sent to " + id};
                        },
                        [this] { return nowMs; }};
};

// As a stopped server left it: desk-1 every day at 07:30 in Berlin (06:30 UTC in
// winter), handled up to Monday 18 January 2027, 00:00 UTC.
StoredSchedule DeskDailyHandledToMonday() {
    StoredSchedule s;
    s.machine = "desk-1";
    s.days = Days("daily");
    s.minute = 7 * 60 + 30;
    s.zone = "Europe/Berlin";
    s.handledUntil = Utc(2027, 1, 18, 0, 0);
    return s;
}

TEST(Scheduler, RunsMissedWhileDownAreReportedAtStartNotSent) {
    SchedulerRig rig;
    std::string error;
    ASSERT_EQ(rig.store.AddSchedule(DeskDailyHandledToMonday(), error), 1);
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

// Any run that fell while the server was down is reported at start, however little it
// is overdue: well within the limit a running server sends a run this late.
TEST(Scheduler, ARunJustMissedAtStartIsReportedNotSent) {
    const std::int64_t lateBy[] = {1, 60, kScheduleLateLimit - 1};
    for (const std::int64_t late : lateBy) {
        SCOPED_TRACE(late);
        SchedulerRig rig;
        std::string error;
        ASSERT_EQ(rig.store.AddSchedule(DeskDailyHandledToMonday(), error), 1);
        const std::int64_t due = Utc(2027, 1, 18, 6, 30);
        rig.nowMs = (due + late) * 1000;
        rig.scheduler.Start();
        EXPECT_TRUE(rig.wakes.empty());
        const std::vector<WakeRecord> history = rig.store.Wakes("desk-1", 10);
        ASSERT_EQ(history.size(), 1U);
        EXPECT_EQ(history[0].result, "missed");
        EXPECT_EQ(history[0].requestedAt, due * 1000);
        EXPECT_NE(history[0].message.find("while the server was not running"), std::string::npos)
            << history[0].message;
        EXPECT_TRUE(history[0].sent.empty());
        // Nor is it sent by the first turn of the timer.
        rig.scheduler.RunDue();
        EXPECT_TRUE(rig.wakes.empty());
        EXPECT_EQ(rig.store.Wakes("desk-1", 10).size(), 1U);
    }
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

// A run whose wake waits (routed to a frozen server, up to its 2 s) holds no lock a
// schedule change needs: the change is done while the wake still waits, and the run is
// still sent once.
TEST(Scheduler, AChangeIsNotHeldUpByARunWhoseWakeWaits) {
    SchedulerRig rig;
    rig.nowMs = Utc(2027, 1, 18, 5, 0) * 1000;
    rig.scheduler.Start();
    std::string error;
    const auto desk1 =
        rig.scheduler.Add("desk-1", {Days("daily"), 7 * 60 + 30, "Europe/Berlin"}, "x", error);
    ASSERT_TRUE(desk1.has_value()) << error;
    std::promise<void> sending;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.whileSending = [&] {
        sending.set_value();
        released.wait_for(30s);
    };
    rig.nowMs = Utc(2027, 1, 18, 6, 30) * 1000 + 1000;
    std::thread run([&rig] { rig.scheduler.RunDue(); });
    ASSERT_EQ(sending.get_future().wait_for(30s), std::future_status::ready);
    std::future<std::optional<std::int64_t>> added = std::async(std::launch::async, [&rig] {
        std::string addError;
        return rig.scheduler.Add("desk-2", {Days("daily"), 9 * 60, "Europe/Berlin"}, "x", addError);
    });
    std::future<bool> removed = std::async(std::launch::async, [&rig, number = *desk1] {
        std::string removeError;
        return rig.scheduler.Remove(number, "x", removeError);
    });
    const bool addDone = added.wait_for(5s) == std::future_status::ready;
    const bool removeDone = removed.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(addDone) << "the add waited for the run's wake";
    EXPECT_TRUE(removeDone) << "the removal waited for the run's wake";
    release.set_value();
    run.join();
    EXPECT_TRUE(added.get().has_value());
    EXPECT_TRUE(removed.get());
    ASSERT_EQ(rig.wakes.size(), 1U);
    EXPECT_EQ(rig.wakes[0].first, "desk-1");
    rig.whileSending = nullptr;
    rig.scheduler.RunDue();
    EXPECT_EQ(rig.wakes.size(), 1U);
}

// Two servers' schedulers over one store and one clock the test sets. Each sends by
// noting (server, machine), then runs `whileSending` once if set: what the other server
// does meanwhile.
struct TwoSchedulers {
    test::MemoryOperatorStore store;
    boost::asio::io_context io;
    Log log;
    std::int64_t nowMs = Utc(2027, 1, 18, 5, 0) * 1000;
    AuditLog audit{store, log, [this] { return nowMs / 1000; }};
    std::vector<std::pair<std::string, std::string>> sent;
    std::function<void()> whileSending;
    Scheduler first{store, io, log, audit, Sender("first"), [this] { return nowMs; }};
    Scheduler second{store, io, log, audit, Sender("second"), [this] { return nowMs; }};

    Scheduler::WakeFor Sender(const char* server) {
        return [this, server](const std::string& id, const Requester&) {
            sent.emplace_back(server, id);
            if (const std::function<void()> once = std::exchange(whileSending, nullptr)) {
                once();
            }
            return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt,
                               "sent to " + id};
        };
    }
};

using Sent = std::vector<std::pair<std::string, std::string>>;

// Two servers over one database whose timers fire together: the other server looks at the
// schedule while the first is sending its run, and must not send it again.
TEST(Scheduler, TwoServersOnOneStoreSendADueRunOnce) {
    TwoSchedulers two;
    two.first.Start();
    two.second.Start();
    std::string error;
    ASSERT_TRUE(two.first.Add("desk-1", {Days("daily"), 7 * 60 + 30, "Europe/Berlin"}, "x", error))
        << error;
    two.whileSending = [&two] { two.second.RunDue(); };
    two.nowMs = Utc(2027, 1, 18, 6, 30) * 1000 + 1000;
    two.first.RunDue();
    two.second.RunDue();
    EXPECT_EQ(two.sent, (Sent{{"first", "desk-1"}}));
    // The next day's run is claimed afresh, by whichever server comes first.
    two.nowMs = Utc(2027, 1, 19, 6, 30) * 1000 + 1000;
    two.second.RunDue();
    two.first.RunDue();
    EXPECT_EQ(two.sent, (Sent{{"first", "desk-1"}, {"second", "desk-1"}}));
}

// The other order: one server has read both due runs and is sending the first when the
// other server claims and sends the second. The first server's read of the second is stale
// by then; its claim fails, and it must not send that run too.
TEST(Scheduler, ARunTheOtherServerClaimedAfterThisOneReadItIsNotSentAgain) {
    TwoSchedulers two;
    two.first.Start();
    two.second.Start();
    std::string error;
    for (const char* desk : {"desk-1", "desk-2"}) {
        ASSERT_TRUE(two.first.Add(desk, {Days("daily"), 7 * 60 + 30, "Europe/Berlin"}, "x", error))
            << error;
    }
    // The second server sends desk-1's run; meanwhile the first takes desk-2's.
    two.whileSending = [&two] { two.first.RunDue(); };
    two.nowMs = Utc(2027, 1, 18, 6, 30) * 1000 + 1000;
    two.second.RunDue();
    two.first.RunDue();
    two.second.RunDue();
    EXPECT_EQ(two.sent, (Sent{{"second", "desk-1"}, {"first", "desk-2"}}));
    // Each kept one mark, and the next runs are tomorrow's.
    for (const ScheduleView& view : two.first.List()) {
        EXPECT_EQ(view.next, Utc(2027, 1, 19, 6, 30)) << view.stored.machine;
    }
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

// A timed wake and an operator's a few seconds later in the same sleep, then one withdrawal:
// the machine came back for both, each counted from its own first datagram.
TEST(WakeHistoryReturn, EveryWakeSentBeforeTheReturnWithinItsWindowIsMarkedBack) {
    test::MemoryOperatorStore store;
    boost::asio::io_context io;
    Log log;
    std::int64_t nowMs = Utc(2027, 1, 18, 13, 51) * 1000;
    WakeHistory history(store, io, log, HistoryOptions{}, [&nowMs] { return nowMs; });
    const auto send = [&](const std::string& id) {
        history.DatagramSent(id);
        return WakeOutcome{WakeOutcome::Result::Sent, std::nullopt, std::nullopt, "sent"};
    };
    // One from long ago, outside the window, and another machine's: neither counts.
    const std::int64_t timedAt = nowMs;
    nowMs -= 20 * 60 * 1000;
    history.Wake("desk-1", {"operator", "alice"}, send);
    history.Wake("desk-2", {"operator", "alice"}, send);
    nowMs = timedAt;
    history.Wake("desk-1", {"schedule", "4"}, send);
    nowMs += 26'000;
    history.Wake("desk-1", {"operator", "bob"}, send);
    nowMs += 40'000;
    history.Returned("desk-1", "withdrawal");

    const std::vector<WakeRecord> kept = history.Of("desk-1");
    ASSERT_EQ(kept.size(), 3U);
    ASSERT_TRUE(kept[0].backAt.has_value()) << "the console's wake";
    EXPECT_EQ(*kept[0].backAt - kept[0].sent.front(), 40'000);
    ASSERT_TRUE(kept[1].backAt.has_value()) << "the timed wake";
    EXPECT_EQ(kept[1].who, "4");
    EXPECT_EQ(*kept[1].backAt - kept[1].sent.front(), 66'000);
    EXPECT_EQ(kept[1].backBy, "withdrawal");
    EXPECT_FALSE(kept[2].backAt.has_value()) << "twenty minutes before: not this return";
    EXPECT_FALSE(history.Of("desk-2")[0].backAt.has_value());
    // As kept in the store too, not only as held in memory.
    const std::vector<WakeRecord> stored = store.Wakes("desk-1", 10);
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_TRUE(stored[0].backAt && stored[1].backAt && !stored[2].backAt);
    // A second return counts for none of them again.
    nowMs += 1000;
    history.Returned("desk-1", "registration");
    EXPECT_EQ(history.Of("desk-1")[1].backBy, "withdrawal");
}

// A schedule for an ID no registration could carry is refused; one for a machine that is not
// registered now is kept, with a warning on the admin socket.
TEST(Scheduler, IdsNoRegistrationCouldCarryAreRefusedAndAbsentMachinesWarned) {
    SchedulerRig rig;
    rig.nowMs = Utc(2027, 1, 18, 5, 0) * 1000;
    rig.scheduler.Start();
    rig.scheduler.SetRegistered([](const std::string& id) { return id == "desk-1"; });
    const ScheduleRule rule{Days("mon"), 60, "UTC"};
    struct Case {
        std::string id;
        const char* why;
    };
    const Case refused[] = {
        {"", "a schedule needs a machine"},
        {std::string(1, '\0'), "NUL"},
        {std::string("desk\0", 5), "NUL"},
        {std::string(29, 'x'), "at most 28 bytes"},
    };
    std::string error;
    for (const Case& c : refused) {
        EXPECT_FALSE(rig.scheduler.Add(c.id, rule, "command line", error)) << c.id.size();
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_TRUE(rig.store.Schedules().empty());
    std::optional<std::int64_t> next;
    EXPECT_TRUE(rig.scheduler.Add(std::string(28, 'x'), rule, "command line", error, &next));
    EXPECT_EQ(next, Utc(2027, 1, 18, 1, 0) + 7 * 86400);

    const AdminCommands commands = ScheduleCommands(rig.scheduler);
    const std::optional<std::string> nul = commands("schedule add %00 mon 01:00 UTC");
    ASSERT_TRUE(nul);
    EXPECT_TRUE(nul->starts_with("error\t")) << *nul;
    const std::optional<std::string> known = commands("schedule add desk-1 mon 01:00 UTC");
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->starts_with("schedule\t")) << *known;
    EXPECT_EQ(known->find("warning"), std::string::npos) << *known;
    const std::optional<std::string> unknown = commands("schedule add desk-9 mon 01:00 UTC");
    ASSERT_TRUE(unknown);
    const std::string first = unknown->substr(0, unknown->find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, std::regex("schedule\t[0-9]+\t[0-9]+\n"))) << *unknown;
    EXPECT_EQ(unknown->substr(first.size()),
              "warning\tno machine desk-9 is registered now; the schedule wakes it only once it "
              "registers\n");
    EXPECT_EQ(rig.store.Schedules().size(), 3U);
}

// The timer only moves forward for a new schedule; the cost of an add does not grow with the
// schedules there are (bench/schedule_bench.cpp measures it).
TEST(Scheduler, AnAddBringsTheTimerForwardWithoutReadingEverySchedule) {
    SchedulerRig rig;
    rig.nowMs = Utc(2027, 1, 18, 5, 0) * 1000;  // a Monday
    rig.scheduler.Start();
    std::string error;
    ASSERT_TRUE(rig.scheduler.Add("desk-1", {Days("wed"), 60, "UTC"}, "x", error)) << error;
    rig.io.restart();
    rig.io.poll();
    EXPECT_EQ(rig.scheduler.ArmedFor(), Utc(2027, 1, 20, 1, 0));
    const std::size_t reads = rig.store.ScheduleReads();
    ASSERT_TRUE(rig.scheduler.Add("desk-2", {Days("tue"), 60, "UTC"}, "x", error)) << error;
    ASSERT_TRUE(rig.scheduler.Add("desk-3", {Days("thu"), 60, "UTC"}, "x", error)) << error;
    rig.io.restart();
    rig.io.poll();
    EXPECT_EQ(rig.scheduler.ArmedFor(), Utc(2027, 1, 19, 1, 0)) << "forward to Tuesday";
    EXPECT_EQ(rig.store.ScheduleReads(), reads) << "no schedule read again";
    // Tuesday's run goes, and the timer moves on to Wednesday's.
    rig.nowMs = Utc(2027, 1, 19, 1, 0) * 1000 + 10;
    rig.scheduler.RunDue();
    // The next run is reckoned on the scheduler's own thread: wait for it, a bounded while.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (rig.scheduler.ArmedFor() != Utc(2027, 1, 20, 1, 0) &&
           std::chrono::steady_clock::now() < deadline) {
        rig.io.restart();
        rig.io.poll();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(rig.wakes.size(), 1U);
    EXPECT_EQ(rig.wakes[0].first, "desk-2");
    EXPECT_EQ(rig.scheduler.ArmedFor(), Utc(2027, 1, 20, 1, 0));
}

// The console over a scheduler whose clock the test sets; operators log in with "NAME pass".
struct ScheduleConsoleRig {
    ScheduleConsoleRig() {
        rig.nowMs = Utc(2027, 1, 18, 5, 0) * 1000;
        rig.scheduler.Start();
        rig.scheduler.SetRegistered([](const std::string& id) { return id == "desk"; });
        AdminPorts ports;
        ports.machines = [](const std::string& prefix, std::size_t page) {
            return std::optional(SelectMachines(std::vector<MachineStatus>{}, prefix, page));
        };
        ports.wake = [](const std::string&) { return WakeOutcome{}; };
        ports.wallClock = [this] { return rig.nowMs / 1000; };
        ports.steadyClock = [] { return std::chrono::steady_clock::now(); };
        ports.history = [](const std::string&) { return std::vector<WakeHistoryRow>{}; };
        ports.audit = [this](const std::string& action, const std::string& detail) {
            rig.audit.Record("operator admin", action, detail);
        };
        AddSchedulePorts(ports, rig.scheduler);
        ports.schedules = [this, read = ports.schedules](const std::string& id) {
            if (beforeRead) {
                beforeRead();
            }
            return read(id);
        };
        ports.auditLog = [this] {
            if (beforeRead) {
                beforeRead();
            }
            return rig.store.Audit(50);
        };
        ports.addSchedule = [this, add = ports.addSchedule](
                                const std::string& id, const std::string& days,
                                const std::string& at, const std::string& zone,
                                const std::string& actor) {
            if (beforeAdd) {
                beforeAdd();
            }
            return add(id, days, at, zone, actor);
        };
        AdminOptions options;
        options.failureDelay = 0ms;
        console = std::make_unique<AdminConsole>(rig.io.get_executor(), std::nullopt, rig.log,
                                                 ports, options);
        OperatorPorts ops;
        ops.checkLogin = [](const std::string& name, const std::string& password,
                            const std::string&, std::string& stamp) {
            stamp = "s";
            return password == name + " pass" ? LoginVerdict::Accepted
                                              : LoginVerdict::WrongPassword;
        };
        ops.operatorExists = [](const std::string&) { return true; };
        ops.auditAs = [this](const std::string& who, const std::string& action,
                             const std::string& detail) {
            rig.audit.Record("operator " + who, action, detail);
        };
        console->UseOperators(ops);
    }

    // Runs the loop until the answer comes, for at most 20 s.
    AdminResponse Await(std::optional<AdminResponse>& answer, const std::string& target) {
        rig.io.restart();
        const auto guard = boost::asio::make_work_guard(rig.io);
        const auto deadline = steady_clock::now() + 20s;
        while (!answer && steady_clock::now() < deadline) {
            rig.io.run_one_for(50ms);
        }
        EXPECT_TRUE(answer.has_value()) << target;
        return answer.value_or(AdminResponse{});
    }
    AdminResponse Send(const std::string& cookie, const std::string& method,
                       const std::string& target, const std::string& body) {
        std::optional<AdminResponse> answer;
        console->Handle(Request(cookie, method, target, body),
                        [&](AdminResponse r) { answer = std::move(r); });
        return Await(answer, target);
    }
    static AdminRequest Request(const std::string& cookie, const std::string& method,
                                const std::string& target, const std::string& body) {
        return AdminRequest{method, target,     cookie, "application/x-www-form-urlencoded",
                            body,   "127.0.0.1"};
    }

    struct Session {
        std::string cookie;
        std::string csrf;
    };
    Session LogIn(const std::string& name) {
        const AdminResponse r =
            Send("", "POST", "/admin/login", "name=" + name + "&password=" + name + "+pass");
        EXPECT_EQ(r.status, 303u) << r.body;
        const std::string set = r.Header("Set-Cookie");
        Session s{set.substr(0, set.find(';')), ""};
        const std::string page = Send(s.cookie, "GET", "/admin/history?id=6465736b", "").body;
        const std::string field = "name=\"csrf\" value=\"";
        const std::size_t at = page.find(field);
        EXPECT_NE(at, std::string::npos) << page;
        s.csrf = at == std::string::npos ? "" : page.substr(at + field.size(), 64);
        return s;
    }

    SchedulerRig rig;
    // What an add does before it reaches the store, and a page's read before it does.
    std::function<void()> beforeAdd;
    std::function<void()> beforeRead;
    std::unique_ptr<AdminConsole> console;
};

// Schedules changed in the console are the audit log's under the operator who changed them.
TEST(ScheduleConsole, ChangesAreAuditedUnderTheOperatorWhoseSessionMadeThem) {
    ScheduleConsoleRig c;
    const auto bob = c.LogIn("bob");
    const auto alice = c.LogIn("alice");
    const std::string add = "&day=mon&at=07%3A30&zone=UTC";
    // "desk" and "lost" as hex: one registered now, one not.
    EXPECT_EQ(
        c.Send(bob.cookie, "POST", "/admin/schedule/add", "csrf=" + bob.csrf + "&id=6465736b" + add)
            .status,
        303u);
    EXPECT_EQ(c.Send(alice.cookie, "POST", "/admin/schedule/add",
                     "csrf=" + alice.csrf + "&id=6c6f7374" + add)
                  .status,
              303u);
    const std::string flash = c.Send(alice.cookie, "GET", "/admin/history?id=6c6f7374", "").body;
    EXPECT_NE(flash.find("Schedule added. No machine of this ID is registered now"),
              std::string::npos)
        << flash;
    const auto listed = c.rig.scheduler.List();
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(c.Send(alice.cookie, "POST", "/admin/schedule/remove",
                     "csrf=" + alice.csrf +
                         "&id=6465736b&number=" + std::to_string(listed[0].stored.number))
                  .status,
              303u);
    std::vector<std::string> changes;
    for (const AuditEntry& e : c.rig.store.Audit(50)) {
        if (e.action.starts_with("schedule")) {
            changes.push_back(e.actor + ": " + e.action);
        }
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"operator alice: schedule removed",
                                                 "operator alice: schedule added",
                                                 "operator bob: schedule added"}));
}

// A change writes the store off the event loop: while the write waits (a database that
// stalls), the loop goes on, and the change is answered once it is done.
TEST(ScheduleConsole, AChangeWaitingForTheStoreLeavesTheLoopFree) {
    ScheduleConsoleRig c;
    const auto bob = c.LogIn("bob");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> gaveUp{false};
    c.beforeAdd = [&] { gaveUp = released.wait_for(10s) != std::future_status::ready; };
    std::optional<AdminResponse> answer;
    c.console->Handle(ScheduleConsoleRig::Request(
                          bob.cookie, "POST", "/admin/schedule/add",
                          "csrf=" + bob.csrf + "&id=6465736b&day=mon&at=07%3A30&zone=UTC"),
                      [&](AdminResponse r) { answer = std::move(r); });
    // The request was handed on, not done where it arrived.
    EXPECT_FALSE(gaveUp) << "the store write ran on the loop";
    EXPECT_FALSE(answer.has_value());
    release.set_value();
    const AdminResponse r = c.Await(answer, "/admin/schedule/add");
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.Header("Location"), "/admin/history?id=6465736b#schedules");
    EXPECT_EQ(c.rig.scheduler.List().size(), 1U);
    const std::string page = c.Send(bob.cookie, "GET", "/admin/history?id=6465736b", "").body;
    EXPECT_NE(page.find("Schedule added."), std::string::npos) << page;
}

// The History page's schedules and the audit page are read off the event loop: while the
// read waits (a database that stalls), the loop serves other requests, and the page comes
// once the read is done.
TEST(ScheduleConsole, PagesWaitingForTheStoreLeaveTheLoopFree) {
    for (const std::string target : {"/admin/history?id=6465736b", "/admin/audit"}) {
        SCOPED_TRACE(target);
        ScheduleConsoleRig c;
        const auto bob = c.LogIn("bob");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> entered{false};
        std::atomic<bool> gaveUp{false};
        c.beforeRead = [&] {
            entered = true;
            gaveUp = released.wait_for(10s) != std::future_status::ready;
        };
        std::optional<AdminResponse> answer;
        c.console->Handle(ScheduleConsoleRig::Request(bob.cookie, "GET", target, ""),
                          [&](AdminResponse r) { answer = std::move(r); });
        c.rig.io.restart();
        const auto guard = boost::asio::make_work_guard(c.rig.io);
        const auto deadline = steady_clock::now() + 5s;
        while (!entered && steady_clock::now() < deadline) {
            c.rig.io.run_one_for(20ms);
        }
        ASSERT_TRUE(entered) << "the page never read the store";
        EXPECT_FALSE(gaveUp) << "the store read ran on the loop";
        // Meanwhile the loop answers another request.
        EXPECT_EQ(c.Send(bob.cookie, "GET", "/admin/app.css", "").status, 200u);
        EXPECT_FALSE(answer.has_value());
        release.set_value();
        const AdminResponse r = c.Await(answer, target);
        EXPECT_EQ(r.status, 200u);
        EXPECT_FALSE(gaveUp);
    }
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
