/*
 * Connects the web console's schedule ports to a Scheduler. Listing turns each schedule into
 * display strings. Add and remove call the Scheduler with the actor "operator admin" and return an
 * error message, or nullopt on success.
 */
#include "regserver/schedule/schedule_ports.h"

#include "regserver/core/formats.h"

namespace vantoro::regserver {

std::vector<ScheduleRow> ScheduleRows(Scheduler& scheduler, const std::string& id) {
    std::vector<ScheduleRow> out;
    for (const ScheduleView& v : scheduler.List(id)) {
        const StoredSchedule& s = v.stored;
        // A schedule without a next run shows "-" in both time columns.
        out.push_back(ScheduleRow{s.number, DaysText(s.days), ClockText(s.minute), s.zone,
                                  v.next ? FormatInZone(*v.next, s.zone) : "-",
                                  v.next ? FormatUtc(*v.next) : "-"});
    }
    return out;
}

void AddSchedulePorts(AdminPorts& ports, Scheduler& scheduler) {
    ports.schedules = [&scheduler](const std::string& id) { return ScheduleRows(scheduler, id); };
    ports.addSchedule = [&scheduler](const std::string& id, const std::string& daysText,
                                     const std::string& at,
                                     const std::string& zone) -> std::optional<std::string> {
        std::string error;
        const auto days = ParseDays(daysText, error);
        const auto minute = days ? ParseClock(at, error) : std::nullopt;
        // Add runs only once days and time have parsed. The returned `error` comes from whichever
        // step failed.
        if (!minute ||
            !scheduler.Add(id, ScheduleRule{*days, *minute, zone}, "operator admin", error)) {
            return error;
        }
        return std::nullopt;
    };
    ports.removeSchedule = [&scheduler](const std::string& id,
                                        std::int64_t number) -> std::optional<std::string> {
        // Only a schedule of the page's machine: a stale page never removes another's.
        bool found = false;
        // Checks that the number belongs to `id` among that machine's listed schedules.
        for (const ScheduleView& v : scheduler.List(id)) {
            found = found || v.stored.number == number;
        }
        // Preset so an unmatched number reports this text. Remove overwrites it when the store
        // refuses.
        std::string error = "no schedule " + std::to_string(number) + " of this machine";
        if (!found || !scheduler.Remove(number, "operator admin", error)) {
            return error;
        }
        return std::nullopt;
    };
}

}  // namespace vantoro::regserver
